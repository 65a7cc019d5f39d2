// The machine's MIDI input driver on Windows: winmm itself, one call each.
// Names and error texts are read through the wide-character calls and handed on
// as UTF-8, so that a device called by a non-ASCII name shows as it calls itself.
#pragma once

#include "platform/driver.h"

#include <cstddef>
#include <string>

class WinmmMidiInDriver : public MidiInDriver {
public:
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
    // The text is UTF-8, cut at a character boundary when it does not fit.
    MMRESULT midiInGetErrorText(MMRESULT code, char* text, UINT textSize) override;
};

// Wide text of at most `length` characters (fewer when zero-terminated) as UTF-8.
std::string WideToUtf8(const wchar_t* text, std::size_t length);

// Copies utf8 into text (textSize bytes with the zero), cut before a character
// that does not fit whole. Returns the bytes copied, zero not counted.
std::size_t CopyUtf8(const std::string& utf8, char* text, std::size_t textSize) noexcept;
