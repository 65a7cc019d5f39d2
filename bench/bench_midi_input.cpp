// The cost of the input path, from the driver's callback to a TMyMidiEvent out
// of TakeEvent, on the fake driver.
//
// Two ways to drive it:
// - direct: the benchmark thread plays the driver and calls MidiInCallback
//   itself with the component's CallbackRecord() as instance, the way a driver
//   thread would; nothing else is in the measurement.
// - fake thread: FakeMidiInDriver delivers on a thread it starts for each
//   delivery (sendShorts / sendSysex), so every batch also pays for creating
//   and joining a thread; it shows what the fake costs, not what the path does.
//
// Every event taken is checked, so a path that loses or mangles events fails
// the run instead of looking fast.

#include "midi/midi_callback.h"
#include "midi/midi_input.h"
#include "platform/fake/fake_driver.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kNoteOn = 0x403C90;  // note-on, channel 1, middle C, velocity 64
constexpr std::uint32_t kShortBatch = 512;  // well inside the ring's 1024 entries
constexpr std::uint16_t kSysexBytes = 4096;

// An open, started component on a fake driver with one device.
struct Bench {
    FakeMidiInDriver* driver;
    std::unique_ptr<TMidiInput> input;

    explicit Bench(std::uint16_t sysexBufferCount = 16)
    {
        auto fake = std::make_unique<FakeMidiInDriver>(std::vector<FakeDevice>{{"Bench In"}});
        driver = fake.get();
        input = std::make_unique<TMidiInput>(std::move(fake));
        input->SetSysexBufferSize(kSysexBytes);
        input->SetSysexBufferCount(sysexBufferCount);
        input->Open();
        input->Start();
    }

    bool ready() const { return input->State() == isOpen && driver->IsStarted(); }

    void callback(UINT message, DWORD_PTR param1, DWORD param2)
    {
        MidiInCallback(input->DeviceHandle(), message, reinterpret_cast<DWORD_PTR>(input->CallbackRecord()),
                       param1, param2);
    }

    // The notifications are not what these cases measure: they are read in
    // bulk, so the pipe never fills.
    void drainNotifications()
    {
        char words[4096];
        while (read(input->NotifyWindow().PollFd(), words, sizeof words) > 0) {
        }
    }
};

enum ShortMode : int {
    kDirectTakeEvent = 0,  // callback, then TakeEvent until empty
    kDirectDispatch = 1,   // callback, then the notification road: NotifyProc -> OnMidiInput
    kFakeThread = 2,       // sendShorts on the fake's own thread, then TakeEvent
};

// ns per short message, callback to event.
void BM_InputShort(benchmark::State& state)
{
    const auto mode = static_cast<ShortMode>(state.range(0));
    Bench bench;
    if (!bench.ready()) {
        state.SkipWithError("the component did not open");
        return;
    }
    TMidiInput& input = *bench.input;
    // The fake's batches fill the ring; the direct ones stay below it so that
    // the two pipe words per batch are the only difference.
    const std::uint32_t batch = mode == kFakeThread ? 1024 : kShortBatch;
    const std::vector<DWORD> packed(batch, kNoteOn);

    std::uint64_t taken = 0;
    bool wrong = false;
    auto take = [&](TMidiInput& component) {
        while (auto event = component.TakeEvent()) {
            wrong |= event->StatusByte != 0x90 || event->FirstData != 0x3C || event->SecondData != 0x40;
            ++taken;
        }
    };
    // What an application's handler does: take events until none is left.
    input.OnMidiInput = [&](TMidiInput& sender) {
        while (sender.PendingCount() > 0)
            take(sender);
    };

    DWORD timeStamp = 0;
    for (auto _ : state) {
        switch (mode) {
        case kDirectTakeEvent:
            for (std::uint32_t i = 0; i < batch; ++i)
                bench.callback(MIM_DATA, kNoteOn, timeStamp++);
            take(input);
            bench.drainNotifications();
            break;
        case kDirectDispatch:
            for (std::uint32_t i = 0; i < batch; ++i)
                bench.callback(MIM_DATA, kNoteOn, timeStamp++);
            input.NotifyWindow().DispatchPending();
            break;
        case kFakeThread:
            bench.driver->SendShorts(packed);
            take(input);
            bench.drainNotifications();
            break;
        }
    }

    const auto events = static_cast<double>(state.iterations()) * batch;
    if (wrong || static_cast<double>(taken) != events)
        state.SkipWithError("events were lost or came out wrong");
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    state.counters["per_event"] =
        benchmark::Counter(events, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_InputShort)
    ->ArgName("mode")
    ->Arg(kDirectTakeEvent)
    ->Arg(kDirectDispatch)
    ->Arg(kFakeThread)
    ->UseRealTime();

// A locked block of one MIDIHDR and its data, standing in for a buffer that
// the driver has filled and returns.
class DriverBuffer {
public:
    explicit DriverBuffer(std::uint16_t size)
    {
        header_ = static_cast<MIDIHDR*>(LockedAlloc(sizeof(MIDIHDR), headerHandle_));
        data_ = static_cast<char*>(LockedAlloc(size, dataHandle_));
        if (header_ != nullptr && data_ != nullptr) {
            header_->lpData = data_;
            header_->dwBufferLength = size;
            for (std::uint16_t i = 0; i < size; ++i)
                data_[i] = static_cast<char>(i & 0x7F);
        }
    }
    ~DriverBuffer()
    {
        LockedFree(headerHandle_, header_);
        LockedFree(dataHandle_, data_);
    }
    DriverBuffer(const DriverBuffer&) = delete;
    DriverBuffer& operator=(const DriverBuffer&) = delete;

    bool valid() const { return header_ != nullptr && data_ != nullptr; }
    MIDIHDR* header() const { return header_; }

    // What the driver does before it returns a filled buffer.
    void fill()
    {
        header_->dwBytesRecorded = header_->dwBufferLength;
        header_->dwFlags = (header_->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    }

private:
    TGlobalHandle headerHandle_ = nullptr;
    TGlobalHandle dataHandle_ = nullptr;
    MIDIHDR* header_ = nullptr;
    char* data_ = nullptr;
};

enum SysexMode : int {
    kSysexDirect = 0,      // callback with a buffer we fill, then TakeEvent
    kSysexFakeThread = 1,  // sendSysex on the fake's own thread, then TakeEvent
};

// ns per 4096-byte block, callback to event; TakeEvent copies the bytes and
// gives the buffer back to the driver (prepare + add, on the fake).
void BM_InputSysex(benchmark::State& state)
{
    const auto mode = static_cast<SysexMode>(state.range(0));
    // Direct: the component queues no buffers of its own; the one we fill is
    // handed back to the fake by TakeEvent like any other. The fake keeps
    // every buffer it was given in its queue, so that queue grows by one per
    // block until the component's Close hands them all back.
    // Fake thread: the component's own 16 buffers go round.
    auto buffer = std::make_unique<DriverBuffer>(kSysexBytes);
    Bench bench(mode == kSysexDirect ? 0 : 16);
    if (!bench.ready() || !buffer->valid()) {
        state.SkipWithError("the component did not open");
        return;
    }
    TMidiInput& input = *bench.input;
    if (mode == kSysexDirect &&
        input.Driver().midiInPrepareHeader(input.DeviceHandle(), buffer->header(), sizeof(MIDIHDR)) !=
            MMSYSERR_NOERROR) {
        state.SkipWithError("the fake refused the buffer");
        return;
    }
    const std::vector<std::uint8_t> block(kSysexBytes, 0x42);

    std::uint64_t taken = 0;
    bool wrong = false;
    DWORD timeStamp = 0;
    for (auto _ : state) {
        if (mode == kSysexDirect) {
            buffer->fill();
            bench.callback(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(buffer->header()), timeStamp++);
        } else {
            bench.driver->SendSysex(block, timeStamp++);
        }
        auto event = input.TakeEvent();
        wrong |= event == nullptr || event->StatusByte != 0xF0 || event->SysexSize != kSysexBytes ||
                 event->SysexBytes[kSysexBytes - 1] != (mode == kSysexDirect ? 0x7F : 0x42);
        ++taken;
        if (taken % 4096 == 0) {
            // The fake logs every call; its log is not part of the path.
            state.PauseTiming();
            bench.drainNotifications();
            bench.driver->ClearCalls();
            state.ResumeTiming();
        }
    }
    bench.drainNotifications();

    if (wrong)
        state.SkipWithError("a block was lost or came out wrong");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kSysexBytes);
    state.counters["per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The component goes before the buffer it may still have queued.
    bench.input.reset();
}

BENCHMARK(BM_InputSysex)->ArgName("mode")->Arg(kSysexDirect)->Arg(kSysexFakeThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
