// Two-thread throughput of TEventRing against three well-known single-producer,
// single-consumer queues, all driven by one harness: the same 16-byte entry, a
// capacity of (about) 1024 entries, one producer and one consumer that spin
// while the queue is full or empty, and the same number of entries per
// iteration. Every entry is checked on the way out, so a queue that loses,
// duplicates or reorders entries fails the run instead of looking fast.
//
// BM_Callback measures the driver callback on its own: MidiInCallback storing
// into a ring and posting its notification down the pipe.

#include "midi/event_ring.h"
#include "midi/midi_callback.h"
#include "platform/notify_channel.h"

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>
#include <jack/ringbuffer.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

static_assert(sizeof(TEventEntry) == 16, "the harness compares queues on a 16-byte entry");

constexpr std::size_t kCapacity = 1024;
constexpr std::uint32_t kEntriesPerIteration = 1u << 18;

inline void CpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// Producer and consumer each get a core of their own when there are two: a
// spinning pair that the scheduler stacks on one core measures time slices,
// not the queue.
class PinnedToCpu {
public:
    explicit PinnedToCpu(int cpu)
    {
        // A thread inherits its creator's mask, so the CPUs to choose from are
        // the ones the process started with.
        static const cpu_set_t allowed = [] {
            cpu_set_t set;
            CPU_ZERO(&set);
            sched_getaffinity(0, sizeof set, &set);
            return set;
        }();
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        if (CPU_COUNT(&allowed) < 2 || !CPU_ISSET(cpu, &allowed))
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~PinnedToCpu()
    {
        if (pinned_)
            pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
    }
    PinnedToCpu(const PinnedToCpu&) = delete;
    PinnedToCpu& operator=(const PinnedToCpu&) = delete;

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

// --- the four queues behind one interface --------------------------------------

class EventRingQueue {
public:
    EventRingQueue() : ring_(RingCreate(kCapacity)) {}
    ~EventRingQueue() { RingDestroy(ring_); }
    bool valid() const { return ring_ != nullptr; }
    bool push(const TEventEntry& entry) { return RingPut(ring_, entry); }
    bool pop(TEventEntry& entry)
    {
        if (!RingPeek(ring_, entry))
            return false;
        RingRemove(ring_);
        return true;
    }

private:
    TEventRing* ring_;
};

class ReaderWriterQueue {
public:
    // A block of 1024 slots holds 1023 entries; try_enqueue never grows it.
    bool valid() const { return true; }
    bool push(const TEventEntry& entry) { return queue_.try_enqueue(entry); }
    bool pop(TEventEntry& entry) { return queue_.try_dequeue(entry); }

private:
    moodycamel::ReaderWriterQueue<TEventEntry, kCapacity> queue_{kCapacity - 1};
};

class BoostSpscQueue {
public:
    bool valid() const { return true; }
    bool push(const TEventEntry& entry) { return queue_.push(entry); }
    bool pop(TEventEntry& entry) { return queue_.pop(entry); }

private:
    boost::lockfree::spsc_queue<TEventEntry, boost::lockfree::capacity<kCapacity>> queue_;
};

class JackRingbufferQueue {
public:
    // A ring of 16384 bytes holds 16383 of them: 1023 whole entries.
    JackRingbufferQueue() : ring_(jack_ringbuffer_create(kCapacity * sizeof(TEventEntry))) {}
    ~JackRingbufferQueue() { jack_ringbuffer_free(ring_); }
    bool valid() const { return ring_ != nullptr; }
    bool push(const TEventEntry& entry)
    {
        if (jack_ringbuffer_write_space(ring_) < sizeof entry)
            return false;
        jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(&entry), sizeof entry);
        return true;
    }
    bool pop(TEventEntry& entry)
    {
        if (jack_ringbuffer_read_space(ring_) < sizeof entry)
            return false;
        jack_ringbuffer_read(ring_, reinterpret_cast<char*>(&entry), sizeof entry);
        return true;
    }

private:
    jack_ringbuffer_t* ring_;
};

// --- the harness ---------------------------------------------------------------

TEventEntry MakeEntry(std::uint32_t sequence)
{
    return TEventEntry{sequence, sequence * 2654435761u, nullptr};
}

bool IsEntry(const TEventEntry& entry, std::uint32_t sequence)
{
    return entry.TimeStamp == sequence && entry.ShortData == sequence * 2654435761u &&
           entry.LongHeader == nullptr;
}

// Progress the consumer reports to the producer, on a line of its own so that
// it does not disturb the queues.
struct alignas(128) Progress {
    std::atomic<std::uint64_t> consumed{0};
    std::atomic<bool> corrupt{false};
};

// state.range(0): pauses the consumer spends each time it finds the queue
// empty. 1 is a plain spin; more lets the producer run ahead, so that the
// consumer then drains a run of entries instead of chasing single ones.
template <class Queue>
void RunQueue(benchmark::State& state)
{
    Queue queue;
    if (!queue.valid()) {
        state.SkipWithError("queue could not be created");
        return;
    }
    const int backoff = static_cast<int>(state.range(0));
    const std::uint64_t total = static_cast<std::uint64_t>(state.max_iterations) * kEntriesPerIteration;
    Progress progress;

    PinnedToCpu producerCpu(0);
    std::thread consumer([&] {
        PinnedToCpu consumerCpu(1);
        std::uint32_t expected = 0;
        std::uint64_t taken = 0;
        TEventEntry entry;
        while (taken < total) {
            if (!queue.pop(entry)) {
                for (int i = 0; i < backoff; ++i)
                    CpuRelax();
                continue;
            }
            if (!IsEntry(entry, expected))
                progress.corrupt.store(true, std::memory_order_relaxed);
            ++expected;
            if (++taken % kEntriesPerIteration == 0)
                progress.consumed.store(taken, std::memory_order_release);
        }
    });

    std::uint32_t sequence = 0;
    std::uint64_t produced = 0;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < kEntriesPerIteration; ++i) {
            const TEventEntry entry = MakeEntry(sequence++);
            while (!queue.push(entry))
                CpuRelax();
        }
        // The iteration ends when the consumer has taken all of it.
        produced += kEntriesPerIteration;
        while (progress.consumed.load(std::memory_order_acquire) < produced)
            CpuRelax();
    }
    consumer.join();

    if (progress.corrupt.load())
        state.SkipWithError("an entry came out wrong, out of order or twice");
    const auto entries = static_cast<double>(state.iterations()) * kEntriesPerIteration;
    state.SetItemsProcessed(static_cast<std::int64_t>(entries));
    // Seconds per entry: printed as e.g. "12.3n" (nanoseconds).
    state.counters["per_entry"] =
        benchmark::Counter(entries, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EventRing(benchmark::State& state) { RunQueue<EventRingQueue>(state); }
void BM_ReaderWriterQueue(benchmark::State& state) { RunQueue<ReaderWriterQueue>(state); }
void BM_BoostSpsc(benchmark::State& state) { RunQueue<BoostSpscQueue>(state); }
void BM_JackRingbuffer(benchmark::State& state) { RunQueue<JackRingbufferQueue>(state); }

void QueueArgs(benchmark::internal::Benchmark* b)
{
    b->ArgName("backoff")->Arg(1)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EventRing)->Apply(QueueArgs);
BENCHMARK(BM_ReaderWriterQueue)->Apply(QueueArgs);
BENCHMARK(BM_BoostSpsc)->Apply(QueueArgs);
BENCHMARK(BM_JackRingbuffer)->Apply(QueueArgs);

// --- the driver callback -----------------------------------------------------------

enum CallbackMode : int {
    kConsumerDrainsPipe = 0,  // a consumer thread empties the ring and the pipe
    kPipeLeftFull = 1,        // the same, but every post meets a full pipe (EAGAIN)
    kSameThread = 2,          // no second thread: ring and pipe emptied between batches
};

// Returns whether anything was read.
bool DrainPipe(int fd)
{
    char buffer[4096];
    bool any = false;
    while (read(fd, buffer, sizeof buffer) > 0)
        any = true;
    return any;
}

void FillPipe(NotifyTarget target)
{
    while (NotifyPost(target, kDataNotification)) {
    }
}

// ns per call of MidiInCallback with a short message: filter, RingPut and,
// when no notification is pending, the notification's write to the pipe. The
// consumer takes notifications as the component does: the pending flag is
// cleared when one is read, before the ring is emptied.
void BM_Callback(benchmark::State& state)
{
    const auto mode = static_cast<CallbackMode>(state.range(0));
    NotifyChannel channel(nullptr);
    TEventRing* ring = RingCreate(kCapacity);
    if (ring == nullptr) {
        state.SkipWithError("ring could not be created");
        return;
    }
    TCallbackRecord record{};
    record.Ring = ring;
    record.NotifyWindow = channel.Target();
    const auto instance = reinterpret_cast<DWORD_PTR>(&record);
    const int readFd = channel.PollFd();
    if (mode == kPipeLeftFull)
        FillPipe(channel.Target());

    PinnedToCpu producerCpu(0);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> taken{0};
    std::thread consumer;
    if (mode != kSameThread) {
        consumer = std::thread([&] {
            PinnedToCpu consumerCpu(1);
            TEventEntry entry;
            std::uint64_t count = 0;
            while (!done.load(std::memory_order_relaxed)) {
                bool any = false;
                if (mode == kConsumerDrainsPipe && DrainPipe(readFd))
                    TakeDataNotification(record);
                while (RingPeek(ring, entry)) {
                    RingRemove(ring);
                    ++count;
                    any = true;
                }
                if (!any)
                    CpuRelax();
            }
            taken.store(count, std::memory_order_relaxed);
        });
    }

    constexpr std::uint32_t kBatch = 512;  // well inside the ring
    DWORD timeStamp = 0;
    std::uint64_t drainedHere = 0;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < kBatch; ++i)
            MidiInCallback(nullptr, MIM_DATA, instance, 0x403C90, timeStamp++);
        if (mode == kSameThread) {
            state.PauseTiming();
            if (DrainPipe(readFd))
                TakeDataNotification(record);
            TEventEntry entry;
            while (RingPeek(ring, entry)) {
                RingRemove(ring);
                ++drainedHere;
            }
            state.ResumeTiming();
        }
    }
    done.store(true);
    if (consumer.joinable())
        consumer.join();
    TEventEntry entry;
    while (RingPeek(ring, entry)) {
        RingRemove(ring);
        ++drainedHere;
    }

    const auto calls = static_cast<double>(state.iterations()) * kBatch;
    const double stored = static_cast<double>(taken.load() + drainedHere);
    state.SetItemsProcessed(static_cast<std::int64_t>(calls));
    state.counters["per_call"] =
        benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Calls whose entry found the ring full: the consumer fell behind.
    state.counters["dropped"] = calls - stored;
    RingDestroy(ring);
}

BENCHMARK(BM_Callback)
    ->ArgName("mode")
    ->Arg(kConsumerDrainsPipe)
    ->Arg(kPipeLeftFull)
    ->Arg(kSameThread)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
