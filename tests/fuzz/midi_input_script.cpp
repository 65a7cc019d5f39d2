#include "midi_input_script.h"

#include "platform/locked_memory.h"
#include "script.h"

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
    const bool accepted = (message == MIM_DATA || isLong) && param1 != 0xFE && param1 != 0xF8 &&
                          ring != nullptr && !(message == MIM_DATA && sysexOnly_);
    const std::uint16_t before = ring ? ring->Count.load() : 0;
    const bool room = ring != nullptr && before < ring->Capacity;
    const bool tracked = !seen_.destroying && input_->State() == isOpen;
    if (tracked) {
        REQUIRE(ring == input_->EventRing());
        REQUIRE(ring->Capacity == openCapacity_);
        // Count includes removals the consumer has not yet taken off it.
        // (The GUI thread waits for this delivery, so reading its field
        // here is ordered.)
        REQUIRE(static_cast<std::size_t>(before - ring->consumerRemoved) == ring_.size());
    }

    ExpectedEntry entry;
    entry.timeStamp = static_cast<std::uint32_t>(param2);
    entry.sequenced = sequenced_;
    if (accepted && isLong) {
        // What the driver wrote into the buffer: it must come out unchanged
        // however long the entry waits in the ring.
        const auto* header = reinterpret_cast<const MIDIHDR*>(param1);
        REQUIRE(header->dwBytesRecorded <= header->dwBufferLength);
        entry.sysex = true;
        entry.bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
        captured_.push_back(entry.bytes);
    } else {
        entry.shortData = static_cast<std::uint32_t>(param1);
    }

    seen_.componentCallback(handle, message, instance, param1, param2);

    const std::uint16_t after = ring ? ring->Count.load() : 0;
    if (!accepted) {
        REQUIRE(after == before);
        return;
    }
    REQUIRE(after == before + (room ? 1 : 0));
    // One notification of each kind pending at most: the callback posts
    // only when the component has taken the last one.
    bool& pending = room ? dataPending_ : overflowPending_;
    if (!pending) {
        posted_.push_back(room ? kDataNotification : kOverflowNotification);
        pending = true;
    }
    if (tracked && room)
        ring_.push_back(std::move(entry));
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
    case 9: REQUIRE(input_->PendingCount() == (Opened() ? ring_.size() : 0)); break;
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
    if (Opened())
        REQUIRE(input_->PendingCount() == ring_.size());
    else
        REQUIRE(input_->PendingCount() == 0);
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
