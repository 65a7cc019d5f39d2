// A driver that hands every call on to another one which the test owns, so
// that the target outlives the component that owns this one: after a
// destruction the target refused, the test can still make it call back into
// whatever the component kept. A test that watches the traffic derives from
// it and overrides Answered, or a call it wants to change.
#pragma once

#include "platform/driver.h"

#include <string_view>

class ForwardingDriver : public MidiInDriver {
public:
    explicit ForwardingDriver(MidiInDriver& target) : target_(target) {}

    UINT midiInGetNumDevs() override;
    MMRESULT midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps) override;
    MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                        DWORD flags) override;
    MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT midiInStart(HMIDIIN handle) override;
    MMRESULT midiInStop(HMIDIIN handle) override;
    MMRESULT midiInReset(HMIDIIN handle) override;
    MMRESULT midiInClose(HMIDIIN handle) override;
    MMRESULT midiInGetErrorText(MMRESULT code, char* text, UINT textSize) override;

protected:
    // Runs once for every call, after the target has answered it: call is the
    // call's name ("midiInOpen"), result what it returned (0 for
    // midiInGetNumDevs, which returns a count instead).
    virtual void Answered(std::string_view call, MMRESULT result);

private:
    MMRESULT Pass(std::string_view call, MMRESULT result);

    MidiInDriver& target_;
};
