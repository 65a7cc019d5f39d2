// The MIDI input driver of Linux and macOS: winmm's input calls kept on top of
// RtMidi, over the input ports of every RtMidi API that starts on the machine
// (JACK, the ALSA sequencer, CoreMIDI).
//
// Device numbers refer to the list taken by the latest midiInGetNumDevs, which
// asks the MIDI services anew each time, so that a device or a whole JACK
// server that went away and came back is found again. Every open has an RtMidi
// object (and, under JACK, a client named "keytrace") of its own.
#pragma once

#include "rtmidi_input.h"
#include "rtmidi_ports.h"

#include "platform/driver.h"

#include <memory>
#include <mutex>
#include <vector>

class RtMidiInDriver : public MidiInDriver {
public:
    RtMidiInDriver() = default;
    ~RtMidiInDriver() override;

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

private:
    // The open input behind handle, or null for a handle that isn't ours or
    // was closed. Caller holds mutex_.
    RtMidiInput* Find(HMIDIIN handle) const noexcept;
    // Takes the device table when no count has yet. Caller holds mutex_.
    void EnsureCounted();
    // The per-handle calls: call on the open input behind handle, under
    // mutex_, or MMSYSERR_INVALHANDLE.
    template <typename Call>
    MMRESULT Forward(HMIDIIN handle, Call call);

    // Guards the device list and the set of open inputs (not the inputs'
    // own state, which each input guards).
    mutable std::mutex mutex_;
    std::vector<RtMidiPort> devices_;
    bool counted_ = false;
    std::vector<std::unique_ptr<RtMidiInput>> open_;
};
