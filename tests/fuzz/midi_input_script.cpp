#include "midi_input_script.h"

#include "platform/locked_memory.h"
#include "script.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KEYTRACE_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEYTRACE_HAVE_LSAN 1
#endif
#endif
#ifdef KEYTRACE_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace input_script {

void Fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "midi input script: check failed (%s:%d): %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

namespace {

// Each refused destruction keeps locked blocks (separate mappings) for the
// rest of the process; past this many, destruction runs without failures.
constexpr unsigned kMaxKeptDestructions = 500;
unsigned g_keptDestructions = 0;

Script* g_script = nullptr;

void CALLBACK ObservedCallback(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                               DWORD_PTR param2)
{
    g_script->Delivered(handle, message, instance, param1, param2);
}

}  // namespace

MMRESULT ObservedDriver::midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                                    DWORD flags)
{
    REQUIRE(callback == MidiInCallback);
    seen_.componentCallback = callback;
    return ForwardingDriver::midiInOpen(handle, deviceId, ObservedCallback, instance, flags);
}

void ObservedDriver::Answered(std::string_view call, MMRESULT result)
{
    ++seen_.calls;
    const bool release = call == "midiInUnprepareHeader" || call == "midiInReset" || call == "midiInClose";
    if (release && seen_.destroying && result != MMSYSERR_NOERROR)
        seen_.releaseRefused = true;
}

void Script::Run()
{
    const std::uint8_t setup = in_.U8();
    const std::size_t deviceCount = 1 + (setup & 3u) % 3;
    std::vector<FakeDevice> devices;
    for (std::size_t i = 0; i < deviceCount; ++i)
        devices.push_back({kDeviceNames[i], static_cast<std::uint16_t>(i + 1), 0x20,
                           static_cast<std::uint32_t>(0x100 + i)});
    if ((setup & 4u) && deviceCount > 1)
        devices[1].name = devices[0].name;  // the lower number must win
    for (const auto& device : devices)
        names_.push_back(device.name);
    mayKeep_ = (setup & 0xF0u) == 0xF0u && g_keptDestructions < kMaxKeptDestructions;

#ifdef KEYTRACE_HAVE_LSAN
    // A destructor whose release is refused keeps its channel and buffers
    // on purpose; in such a script nothing allocated may count as a leak.
    struct LeakCheckPause {
        bool on;
        explicit LeakCheckPause(bool pause) : on(pause)
        {
            if (on)
                __lsan_disable();
        }
        ~LeakCheckPause()
        {
            if (on)
                __lsan_enable();
        }
    } pause(mayKeep_);
#endif

    baseline_ = LockedBlocksInUse();
    leftAtBaseline_ = LockedBlocksLeftToDrivers();
    fake_ = std::make_unique<FakeMidiInDriver>(devices);
    if (setup & 8u) {
        // The constructor must survive a driver that can't describe device 0.
        fake_->FailCall("midiInGetDevCaps", kCodes[(setup >> 4) % kCodes.size()]);
        failuresArmed_ = true;
    }
    input_ = std::make_unique<TMidiInput>(std::make_unique<ObservedDriver>(*fake_, seen_));
    REQUIRE(input_->State() == isClosed);
    REQUIRE(input_->DeviceCount() == deviceCount);
    input_->OnMidiInput = [this](TMidiInput& sender) { OnMidiInput(sender); };
    input_->OnOverflow = [this](TMidiInput& sender) { OnOverflow(sender); };

    while (!in_.Done())
        Step(in_.U8());

    Finish();
}

void Script::Delivered(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2)
{
    auto* record = reinterpret_cast<TCallbackRecord*>(instance);
    REQUIRE(record != nullptr);
    TEventRing* ring = record->Ring;
    const bool isLong = message == MIM_LONGDATA || message == MIM_LONGERROR;
    const bool lossReport = message == MIM_KEYTRACE_INPUTLOST || message == MIM_KEYTRACE_INPUTMISSED ||
                            message == MIM_KEYTRACE_DEVICEGONE;
    const bool tracked = !seen_.destroying && input_->State() == isOpen;
    // A record left to a driver that would not let go of its device keeps
    // the setting it had then.
    if (tracked)
        REQUIRE(record->SysexOnly.load() == sysexOnly_);
    const bool sysexOnly = tracked ? sysexOnly_ : record->SysexOnly.load();
    const bool isEntry = (message == MIM_DATA || isLong) && param1 != 0xFE && param1 != 0xF8 &&
                         !(message == MIM_DATA && sysexOnly);
    const bool accepted = ring != nullptr && (isEntry || lossReport);
    const std::uint16_t before = ring ? ring->Count.load() : 0;
    const std::vector<MIDIHDR*> refusedBefore = RefusedOn(*record);
    // A device being let go calls back into a record the model no longer
    // follows: what the callback finds there decides, as it does for the
    // callback.
    bool lossWaiting = record->Loss.load() != 0;
    bool dataPending = record->DataPending.load();
    bool overflowPending = record->OverflowPending.load();
    if (tracked) {
        REQUIRE(ring == input_->EventRing());
        REQUIRE(ring->Capacity == openCapacity_);
        // Count includes removals the consumer has not yet handed over, never
        // more than it may keep. (The GUI thread waits for this delivery, so
        // reading its fields here is ordered.)
        REQUIRE(before == ModelCount());
        REQUIRE(ring->consumerRemoved == removed_);
        REQUIRE(removed_ <= RingHeldBackLimit(openCapacity_));
        CheckRecord(*record);
        lossWaiting = lossWaiting_;
        dataPending = dataPending_;
        overflowPending = overflowPending_;
    }

    ExpectedEntry entry;
    entry.timeStamp = static_cast<std::uint32_t>(param2);
    entry.sequenced = sequenced_;
    if (accepted && isLong) {
        // What the driver wrote into the buffer: it must come out unchanged
        // however long the entry waits in the ring.
        auto* header = reinterpret_cast<MIDIHDR*>(param1);
        REQUIRE(header->dwBytesRecorded <= header->dwBufferLength);
        entry.sysex = true;
        entry.header = header;
        entry.bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
        captured_.push_back(entry.bytes);
    } else {
        entry.shortData = static_cast<std::uint32_t>(param1);
    }

    seen_.componentCallback(handle, message, instance, param1, param2);

    const std::uint16_t after = ring ? ring->Count.load() : 0;
    if (!accepted) {
        REQUIRE(after == before);
        REQUIRE(RefusedOn(*record) == refusedBefore);
        if (tracked)
            CheckRecord(*record);
        return;
    }
    // A report waiting goes into the ring just before the next entry, and
    // only together with it: without room for both, the entry is lost too.
    ExpectedLoss lost;
    bool stored = false;
    if (lossReport) {
        REQUIRE(after == before);
        if (message == MIM_KEYTRACE_DEVICEGONE) {
            lost.deviceGone = true;
        } else if (message == MIM_KEYTRACE_INPUTMISSED) {
            lost.missed = true;
        } else {
            // Past the field's largest value any number reads the same.
            lost.messages = std::min<std::uint64_t>(param1, kLossMessagesMax + 1);
            lost.uncounted = param1 == 0;
        }
    } else {
        const std::size_t needed = lossWaiting ? 2 : 1;
        stored = before + needed <= ring->Capacity;
        REQUIRE(after == before + (stored ? needed : 0));
        if (!stored && isLong) {
            lost.sysexBytes = entry.bytes.size();
            lost.uncounted = entry.bytes.empty();  // a block was lost, not a byte of it known
        } else if (!stored) {
            lost.messages = 1;
        }
    }
    std::vector<MIDIHDR*> refusedAfter = refusedBefore;
    if (!stored && entry.sysex)
        refusedAfter.push_back(entry.header);  // for the component to give back
    REQUIRE(RefusedOn(*record) == refusedAfter);

    // One notification of each kind pending at most: the callback posts
    // only when the component has taken the last one.
    if (!(stored ? dataPending : overflowPending))
        posted_.push_back(stored ? kDataNotification : kOverflowNotification);
    (stored ? dataPending_ : overflowPending_) = true;

    if (!tracked)
        return;
    if (entry.sysex) {
        // The driver filled the buffer at the head of its queue.
        REQUIRE(!queued_.empty());
        REQUIRE(queued_.front() == nullptr || queued_.front() == entry.header);
        queued_.pop_front();
        REQUIRE(fake_->QueuedHeaders() == queued_.size());
    }
    if (stored) {
        if (lossWaiting_) {
            ExpectedEntry report;
            report.isLoss = true;
            report.loss = loss_;
            ring_.push_back(std::move(report));
            ++puts_;
            lossWaiting_ = false;
            loss_ = {};
        }
        ring_.push_back(std::move(entry));
        ++puts_;
    } else {
        // One report for the whole run of losses, standing where it began.
        if (!lossWaiting_) {
            lossWaiting_ = true;
            lossPosition_ = puts_;
        }
        loss_.Add(lost);
        if (entry.sysex)
            refused_.push_back(entry.header);
    }
    CheckRecord(*record);
}

void Script::Step(std::uint8_t op)
{
    switch (op % 20) {
    case 0: SendSequencedShort(); break;
    case 1: SendShort(); break;
    case 2: SendSysex(); break;
    case 3: SendRaw(); break;
    case 4: Open(); break;
    case 5: StartOrStop(true); break;
    case 6: StartOrStop(false); break;
    case 7: Close(); break;
    case 8: TakeEvent(); break;
    case 9: REQUIRE(input_->PendingCount() == ModelPendingCount()); break;
    case 10: Dispatch(); break;
    case 11: SetDeviceID(); break;
    case 12: SetProductName(); break;
    case 13: SetSysexBufferSize(); break;
    case 14: SetSysexBufferCount(); break;
    case 15: sysexOnly_ = in_.U8() & 1; input_->SetSysexOnly(sysexOnly_); break;
    case 16: SetCapacity(); break;
    case 17: FailCall(); break;
    case 18: fake_->ClearFailures(); failuresArmed_ = false; break;
    default: {
        const UINT device = in_.U8() % 4;
        fake_->HoldDevice(device);
        held_.push_back(device);
        break;
    }
    }
    REQUIRE(input_->PendingCount() == ModelPendingCount());
    // The driver holds the buffers the model says it does: a refused one
    // goes back, and none twice.
    if (Opened())
        REQUIRE(fake_->QueuedHeaders() == queued_.size());
}

void Script::Finish()
{
    if (!mayKeep_)
        fake_->ClearFailures();
#ifndef _WIN32
    const int readEnd = input_->NotifyWindow().PollFd();
    const int writeEnd = input_->NotifyWindow().Target();
#endif
    seen_.destroying = true;
    input_.reset();
    if (!seen_.releaseRefused) {
        REQUIRE(Owned() == baseline_);
    } else {
        // The driver would not let go of the device, so the component left
        // it everything it may still write into, and its channel.
        REQUIRE(mayKeep_);
        REQUIRE(LockedBlocksInUse() > baseline_);
        ++g_keptDestructions;
#ifndef _WIN32
        // Nothing can post to the channel once the driver is gone below;
        // closing its ends keeps the process within its descriptors.
        ::close(readEnd);
        ::close(writeEnd);
#endif
    }
    fake_.reset();
}

}  // namespace input_script

void RunMidiInputScript(const std::uint8_t* data, std::size_t size)
{
    using input_script::g_script;
    input_script::Script script(data, size);
    struct Current {
        explicit Current(input_script::Script* script) { g_script = script; }
        ~Current() { g_script = nullptr; }
    } current(&script);
    script.Run();
}
