/*
 * Serves winmm-style MIDI input calls from RtMidi ports. A count or the first lookup fills a
 * device table, an open turns one entry into a connected input and stores it in a set, and later
 * calls find that input by its handle and pass the work to it. One mutex guards the table and the
 * set; listing for a count and connecting are done outside it, so an open checks for a duplicate
 * both before and after connecting. A close takes the input out of the set once the input itself
 * has agreed to close.
 */
#include "rtmidi_driver.h"

#include "platform/mm_error_text.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>

namespace {

// RtMidi's version as winmm states a driver's: major in the high byte, minor in
// the low one.
std::uint32_t DriverVersion() noexcept
{
    // Both stay 0 when getVersion throws or its text doesn't parse; a version text of "4.12" would
    // give 0x040C.
    unsigned major = 0;
    unsigned minor = 0;
    try {
        std::sscanf(RtMidi::getVersion().c_str(), "%u.%u", &major, &minor);
    } catch (...) {
    }
    return ((major & 0xFF) << 8) | (minor & 0xFF);
}

}  // namespace

RtMidiInDriver::~RtMidiInDriver()
{
    // Inputs left open are silenced here: a destroyed driver calls nobody back.
    std::lock_guard lock(mutex_);
    open_.clear();
}

RtMidiInput* RtMidiInDriver::Find(HMIDIIN handle) const noexcept
{
    for (const auto& input : open_) {
        if (input->Handle() == handle)
            return input.get();
    }
    return nullptr;
}

void RtMidiInDriver::EnsureCounted()
{
    // A device number means an entry of the last count; before any count the
    // table is taken now, as a count would.
    if (!counted_) {
        devices_ = ListRtMidiPorts();
        // Set even for an empty list, so a machine without ports isn't asked again until the next
        // midiInGetNumDevs.
        counted_ = true;
    }
}

UINT RtMidiInDriver::midiInGetNumDevs()
{
    // Listed before the lock is taken, so calls on open inputs don't wait for the MIDI services.
    std::vector<RtMidiPort> ports = ListRtMidiPorts();
    std::lock_guard lock(mutex_);
    devices_ = std::move(ports);
    counted_ = true;
    return static_cast<UINT>(std::min<std::size_t>(devices_.size(), std::numeric_limits<UINT>::max()));
}

MMRESULT RtMidiInDriver::midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps)
{
    std::lock_guard lock(mutex_);
    EnsureCounted();
    if (deviceId >= devices_.size())
        return MMSYSERR_BADDEVICEID;
    try {
        caps.szPname = devices_[deviceId].name;
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    caps.wMid = 0;
    caps.wPid = 0;
    caps.vDriverVersion = DriverVersion();
    return MMSYSERR_NOERROR;
}

MMRESULT RtMidiInDriver::midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback,
                                    DWORD_PTR instance, DWORD flags)
{
    if (handle == nullptr || callback == nullptr || flags != CALLBACK_FUNCTION)
        return MMSYSERR_INVALPARAM;
    std::unique_ptr<RtMidiInput> input;
    {
        std::lock_guard lock(mutex_);
        EnsureCounted();
        if (deviceId >= devices_.size())
            return MMSYSERR_BADDEVICEID;
        // The reference points into devices_, which a recount replaces, so the input is built from
        // it before the lock is released.
        const RtMidiPort& port = devices_[deviceId];
        for (const auto& open : open_) {
            if (open->Port().api == port.api && open->Port().name == port.name)
                return MMSYSERR_ALLOCATED;
        }
        try {
            input = std::make_unique<RtMidiInput>(port, callback, instance);
            open_.reserve(open_.size() + 1);
        } catch (const std::bad_alloc&) {
            return MMSYSERR_NOMEM;
        }
    }
    // Connecting talks to the MIDI service and may take a while: the driver's
    // lists stay usable meanwhile.
    if (const MMRESULT failure = input->Connect())
        return failure;
    // On the early return below, the lock goes first and input after it, as locals are destroyed
    // in reverse order, so the losing connection is taken down without holding up other calls.
    std::lock_guard lock(mutex_);
    // Another open of the same port may have connected meanwhile.
    for (const auto& open : open_) {
        if (open->Port().api == input->Port().api && open->Port().name == input->Port().name)
            return MMSYSERR_ALLOCATED;
    }
    *handle = input->Handle();
    open_.push_back(std::move(input));  // reserved above: can't throw
    return MMSYSERR_NOERROR;
}

template <typename Call>
MMRESULT RtMidiInDriver::Forward(HMIDIIN handle, Call call)
{
    // Held through the whole call, so a close on another thread can't delete the input meanwhile.
    // Reset runs the client's callback from in here, so that callback must not call the driver
    // again: the mutex isn't recursive.
    std::lock_guard lock(mutex_);
    RtMidiInput* input = Find(handle);
    return input ? call(*input) : MMSYSERR_INVALHANDLE;
}

MMRESULT RtMidiInDriver::midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return Forward(handle, [&](RtMidiInput& input) { return input.Prepare(header, headerSize); });
}

MMRESULT RtMidiInDriver::midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return Forward(handle, [&](RtMidiInput& input) { return input.Unprepare(header, headerSize); });
}

MMRESULT RtMidiInDriver::midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return Forward(handle, [&](RtMidiInput& input) { return input.AddBuffer(header, headerSize); });
}

MMRESULT RtMidiInDriver::midiInStart(HMIDIIN handle)
{
    return Forward(handle, [](RtMidiInput& input) { return input.Start(); });
}

MMRESULT RtMidiInDriver::midiInStop(HMIDIIN handle)
{
    return Forward(handle, [](RtMidiInput& input) { return input.Stop(); });
}

MMRESULT RtMidiInDriver::midiInReset(HMIDIIN handle)
{
    return Forward(handle, [](RtMidiInput& input) { return input.Reset(); });
}

MMRESULT RtMidiInDriver::midiInClose(HMIDIIN handle)
{
    std::unique_ptr<RtMidiInput> closing;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(open_.begin(), open_.end(),
                                  [handle](const auto& input) { return input->Handle() == handle; });
        if (found == open_.end())
            return MMSYSERR_INVALHANDLE;
        // A refusal, such as MIDIERR_STILLPLAYING while headers are queued, leaves the input open
        // and findable, so the caller can reset it and close again.
        if (const MMRESULT refused = (*found)->Close())
            return refused;
        closing = std::move(*found);
        open_.erase(found);
    }
    // Closed already; the object goes once the lock is no longer needed.
    return MMSYSERR_NOERROR;
}

MMRESULT RtMidiInDriver::midiInGetErrorText(MMRESULT code, char* text, UINT textSize)
{
    return CopyMidiErrorText(code, text, textSize);
}

#ifdef KEYTRACE_RTMIDI_IS_PLATFORM_DRIVER
std::unique_ptr<MidiInDriver> CreatePlatformDriver()
{
    return std::make_unique<RtMidiInDriver>();
}
#endif
