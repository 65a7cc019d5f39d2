// The MIDI input driver as the input component sees it: the winmm input calls,
// one virtual function each, with winmm's result codes (0 = success). Behind
// it: winmm itself on Windows, RtMidi on Linux and macOS, a scripted fake in
// tests.
#pragma once

#include "mm_types.h"

#include <cstdint>
#include <memory>
#include <string>

// What the component reads of a device. The name is UTF-8, so a non-ASCII
// device name shows as the device calls itself.
struct MidiInCaps {
    std::uint16_t wMid = 0;            // manufacturer id
    std::uint16_t wPid = 0;            // product id
    std::uint32_t vDriverVersion = 0;
    std::string szPname;
};

class MidiInDriver {
public:
    virtual ~MidiInDriver() = default;

    virtual UINT midiInGetNumDevs() = 0;
    virtual MMRESULT midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps) = 0;
    // flags is CALLBACK_FUNCTION: callback is called with instance for every
    // notification until midiInClose has returned.
    virtual MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback,
                                DWORD_PTR instance, DWORD flags) = 0;
    virtual MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) = 0;
    virtual MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) = 0;
    virtual MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) = 0;
    virtual MMRESULT midiInStart(HMIDIIN handle) = 0;
    virtual MMRESULT midiInStop(HMIDIIN handle) = 0;
    // Returns every queued buffer to the callback, marked done.
    virtual MMRESULT midiInReset(HMIDIIN handle) = 0;
    virtual MMRESULT midiInClose(HMIDIIN handle) = 0;
    // Writes at most textSize characters, zero included.
    virtual MMRESULT midiInGetErrorText(MMRESULT code, char* text, UINT textSize) = 0;
};

// The machine's own driver: winmm on Windows, RtMidi elsewhere.
std::unique_ptr<MidiInDriver> CreatePlatformDriver();
