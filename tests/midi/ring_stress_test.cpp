// The driver callback and the GUI thread side by side, at full speed: a
// producer thread plays the driver and calls MidiInCallback with numbered
// short messages; the test's own thread plays the GUI thread and drains the
// ring whenever the notification channel delivers, taking loss reports as the
// component takes them.
//
// What is asserted: every stored entry arrives exactly once and in order; the
// entries that never arrive are exactly the ones the ring refused; each run
// of refused messages is reported once, where it happened, with its exact
// size; and the ring refused only when it was as full as it may be: the
// entries it held (puts less the takes the consumer had completed when the
// producer looked, just before the call) at least Capacity less the removals
// the consumer may keep from the producer (RingHeldBackLimit), less the slot
// a loss report waiting for its place needs.
//
// Knowing which ones the ring refused, without trusting the consumer: the
// ring's put count and PutPtr belong to the producer alone (the callback runs
// on the producer's thread). A call stored its message exactly when the put
// count moved and the last entry written is that message, not a loss report
// placed before it.
//
// Size: KEYTRACE_STRESS_COUNT messages per case; without it, 10 million in an
// optimised build, fewer where each message costs much more (ThreadSanitizer,
// AddressSanitizer, unoptimised builds, Windows under an emulator).
#include "midi/midi_callback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define KEYTRACE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEYTRACE_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KEYTRACE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEYTRACE_ASAN 1
#endif
#endif

namespace {

std::uint32_t MessageCount()
{
    if (const char* configured = std::getenv("KEYTRACE_STRESS_COUNT")) {
        const unsigned long value = std::strtoul(configured, nullptr, 10);
        if (value > 0)
            return static_cast<std::uint32_t>(value);
    }
#if defined(KEYTRACE_TSAN)
    return 2'000'000;  // about half a minute
#elif defined(_WIN32)
    return 200'000;  // each post is a trip to the emulator's server under Wine
#elif defined(KEYTRACE_ASAN) || !defined(NDEBUG)
    return 1'000'000;
#else
    return 10'000'000;
#endif
}

// Message n as a packed note message whose data bytes carry n's low 14 bits;
// its time stamp carries all of n. The low byte is a status byte, so no
// message is ever mistaken for active sensing or clock.
DWORD Packed(std::uint32_t n)
{
    return 0x90u | ((n & 0x7Fu) << 8) | (((n >> 7) & 0x7Fu) << 16);
}

// Runs of message numbers [first, last), kept short because drops come in runs.
class Runs {
public:
    void Add(std::uint32_t first, std::uint32_t last)
    {
        if (first == last)
            return;
        if (!runs_.empty() && runs_.back().second == first)
            runs_.back().second = last;
        else
            runs_.emplace_back(first, last);
        total_ += last - first;
    }
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs() const { return runs_; }
    std::uint64_t total() const { return total_; }

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;
    std::uint64_t total_ = 0;
};

struct RingDeleter {
    void operator()(TEventRing* ring) const noexcept { RingDestroy(ring); }
};

struct StressCase {
    const char* name;
    std::uint16_t capacity;
    std::uint32_t divisor;  // this case runs MessageCount() / divisor messages
};

void PrintTo(const StressCase& c, std::ostream* os)
{
    *os << c.name;
}

class RingStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(RingStress, EveryStoredEntryArrivesOnceInOrderAndOnlyRefusedOnesAreMissingAndReported)
{
    const StressCase& c = GetParam();
    const std::uint32_t count = std::max<std::uint32_t>(MessageCount() / c.divisor, 1000);
    ASSERT_GE(c.capacity, 2) << "a capacity of one leaves no room for a loss report before a message";

    std::unique_ptr<TEventRing, RingDeleter> ring(RingCreate(c.capacity));
    ASSERT_NE(ring, nullptr);
    const std::uint64_t fullEnough = c.capacity - RingHeldBackLimit(c.capacity);

    TCallbackRecord record{};
    // Entries removed, loss reports among them; written by the consumer after
    // each removal, read by the producer before each call.
    std::atomic<std::uint64_t> completedTakes{0};

    // Consumer state: touched only on this thread.
    std::uint32_t expected = 0;  // the next message number not yet seen
    Runs missing;
    std::map<std::uint32_t, std::uint64_t> reported;  // message number a report stood before -> messages
    std::uint64_t reports = 0;
    std::uint64_t received = 0;
    std::uint64_t entries = 0;  // messages and loss reports taken from the ring
    std::uint64_t claimed = 0;  // loss reports taken from the record
    std::uint64_t dataNotifications = 0;
    std::uint64_t overflowNotifications = 0;
    std::uint64_t disorder = 0;
    std::uint64_t corrupt = 0;

    const auto Report = [&](const MessageLoss& loss) {
        if (loss.uncounted || loss.deviceGone || loss.sysexBytes != 0)
            ++corrupt;
        reported[expected] += loss.messages;
        ++reports;
    };
    NotifyChannel channel([&](unsigned message) {
        // Taken as the component takes them: the flag first, then the ring.
        if (message == kDataNotification) {
            ++dataNotifications;
            TakeDataNotification(record);
        } else if (message == kOverflowNotification) {
            ++overflowNotifications;
            TakeOverflowNotification(record);
        } else {
            return false;
        }
        for (;;) {
            MessageLoss loss;
            if (TakeLoss(record, RingTakeCount(ring.get()), loss)) {
                ++claimed;
                Report(loss);
                continue;
            }
            TEventEntry entry{};
            if (!RingPeek(ring.get(), entry))
                break;
            if (IsLossEntry(entry)) {
                Report(DecodeLossEntry(entry));
            } else {
                const std::uint32_t n = entry.TimeStamp;
                if (n < expected)
                    ++disorder;  // a repeat or an entry overtaken by a later one
                else
                    missing.Add(expected, n);
                if (entry.ShortData != Packed(n) || entry.LongHeader != nullptr)
                    ++corrupt;
                expected = n + 1;
                ++received;
            }
            ++entries;
            RingRemove(ring.get());
            completedTakes.fetch_add(1, std::memory_order_release);
        }
        return true;
    });

    record.Ring = ring.get();
    record.NotifyWindow = channel.Target();

    // Producer state: touched only by the producer until it is joined.
    Runs dropped;
    std::uint64_t puts = 0;
    std::uint64_t earlyRefusals = 0;
    bool refusedBefore = false;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        const auto instance = reinterpret_cast<DWORD_PTR>(&record);
        for (std::uint32_t n = 0; n < count; ++n) {
            // acquire: the takes counted here happened before our call.
            const std::uint64_t taken = completedTakes.load(std::memory_order_acquire);
            const std::uint16_t before = RingPutCount(ring.get());
            MidiInCallback(nullptr, MIM_DATA, instance, Packed(n), n);
            const auto stored = static_cast<std::uint16_t>(RingPutCount(ring.get()) - before);
            puts += stored;
            const TEventEntry& last = (ring->PutPtr == ring->StartPtr ? ring->EndPtr : ring->PutPtr)[-1];
            const bool refused = stored == 0 || IsLossEntry(last) || last.TimeStamp != n;
            if (refused) {
                dropped.Add(n, n + 1);
                // A report waiting for its place (only right after a refusal)
                // needs a slot beside the entry.
                if (puts - taken < fullEnough - (refusedBefore ? 1 : 0))
                    ++earlyRefusals;
            }
            refusedBefore = refused;
        }
        done.store(true, std::memory_order_release);
    });

    while (!done.load(std::memory_order_acquire)) {
        if (channel.WaitPending(50))
            channel.DispatchPending();
    }
    producer.join();
    // Every post the producer made is in the channel now; a drained channel
    // must leave a drained ring and no report behind, because each stored
    // entry and each loss found a notification of its kind pending that the
    // consumer had not yet taken (and taking it comes before looking), or
    // posted one.
    channel.DispatchPending();
    missing.Add(expected, count);

    std::map<std::uint32_t, std::uint64_t> droppedRuns;
    for (const auto& run : dropped.runs())
        droppedRuns[run.first] = run.second - run.first;

    EXPECT_EQ(earlyRefusals, 0u) << "the ring refused while it had room";
    EXPECT_EQ(disorder, 0u);
    EXPECT_EQ(corrupt, 0u);
    EXPECT_EQ(RingPending(ring.get()), 0);
    EXPECT_EQ(record.Loss.load(), 0u) << "a loss was never reported";
    EXPECT_EQ(entries, puts);
    EXPECT_EQ(received + dropped.total(), count);
    EXPECT_EQ(missing.total(), dropped.total());
    EXPECT_TRUE(missing.runs() == dropped.runs()) << "the entries missing are not the ones refused";
    EXPECT_TRUE(reported == droppedRuns) << "losses reported elsewhere or with other sizes than the refusals";
    EXPECT_EQ(reports, dropped.runs().size()) << "a run of losses was reported in pieces";
    // Notifications may be lost, never invented.
    EXPECT_LE(dataNotifications, entries);
    EXPECT_LE(overflowNotifications, dropped.total());

    RecordProperty("messages", std::to_string(count));
    RecordProperty("dropped", std::to_string(dropped.total()));
    std::printf("%s: %u messages, %llu dropped in %zu runs (%llu reports taken from the record), %llu data and "
                "%llu overflow notifications\n",
                c.name, count, static_cast<unsigned long long>(dropped.total()), dropped.runs().size(),
                static_cast<unsigned long long>(claimed), static_cast<unsigned long long>(dataNotifications),
                static_cast<unsigned long long>(overflowNotifications));
}

// The component's own capacity at full count; a tiny ring, full most of the
// time, so that drops and the wrap are exercised on every few messages.
const StressCase kStressCases[] = {
    {"capacity1024", 1024, 1},
    {"capacity2", 2, 10},
    {"capacity7", 7, 10},
};

INSTANTIATE_TEST_SUITE_P(Rings, RingStress, ::testing::ValuesIn(kStressCases),
                         [](const ::testing::TestParamInfo<StressCase>& info) { return info.param.name; });

}  // namespace
