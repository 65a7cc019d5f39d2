/*
 * Passes MIDI input calls straight on to winmm, so handles, headers and result codes are winmm's
 * own. Only device names and error texts take a longer way: they are fetched as wide text, turned
 * into UTF-8 and, for error texts, cut to the caller's buffer. The members share their names with
 * the C functions, so the leading :: is what reaches winmm; without it a member's name would hide
 * the function.
 */
#include "winmm_driver.h"

#include <cstring>
#include <cwchar>

std::string WideToUtf8(const wchar_t* text, std::size_t length)
{
    // Bounds the search for the zero, so a field filled to its last character is not read past its
    // end.
    length = wcsnlen(text, length);
    if (length == 0)
        return {};
    const int wideLength = static_cast<int>(length);
    // This call only measures. With an explicit length no terminator is counted, so size is
    // exactly the bytes of the string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, wideLength, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, wideLength, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

std::size_t CopyUtf8(const std::string& utf8, char* text, std::size_t textSize) noexcept
{
    if (text == nullptr || textSize == 0)
        return 0;
    std::size_t length = utf8.size();
    if (length > textSize - 1) {
        // utf8[length] is the first byte left out. For "aé" (61 C3 A9) and textSize 3, length
        // starts at 2, where A9 continues a character, and drops to 1: only "a" is copied.
        length = textSize - 1;
        // Back off over continuation bytes so that no character is cut in half.
        while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(text, utf8.data(), length);
    text[length] = '\0';
    return length;
}

UINT WinmmMidiInDriver::midiInGetNumDevs()
{
    return ::midiInGetNumDevs();
}

MMRESULT WinmmMidiInDriver::midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps)
{
    MIDIINCAPSW wide{};
    const MMRESULT result = ::midiInGetDevCapsW(deviceId, &wide, sizeof wide);
    if (result != MMSYSERR_NOERROR)
        return result;
    caps.wMid = wide.wMid;
    caps.wPid = wide.wPid;
    caps.vDriverVersion = wide.vDriverVersion;
    caps.szPname = WideToUtf8(wide.szPname, MAXPNAMELEN);
    return result;
}

MMRESULT WinmmMidiInDriver::midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback,
                                       DWORD_PTR instance, DWORD flags)
{
    return ::midiInOpen(handle, deviceId, reinterpret_cast<DWORD_PTR>(callback), instance, flags);
}

MMRESULT WinmmMidiInDriver::midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return ::midiInPrepareHeader(handle, header, headerSize);
}

MMRESULT WinmmMidiInDriver::midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return ::midiInUnprepareHeader(handle, header, headerSize);
}

MMRESULT WinmmMidiInDriver::midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return ::midiInAddBuffer(handle, header, headerSize);
}

MMRESULT WinmmMidiInDriver::midiInStart(HMIDIIN handle)
{
    return ::midiInStart(handle);
}

MMRESULT WinmmMidiInDriver::midiInStop(HMIDIIN handle)
{
    return ::midiInStop(handle);
}

MMRESULT WinmmMidiInDriver::midiInReset(HMIDIIN handle)
{
    return ::midiInReset(handle);
}

MMRESULT WinmmMidiInDriver::midiInClose(HMIDIIN handle)
{
    return ::midiInClose(handle);
}

MMRESULT WinmmMidiInDriver::midiInGetErrorText(MMRESULT code, char* text, UINT textSize)
{
    // Checked first because CopyUtf8 would quietly copy nothing and the call would still report
    // success.
    if (text == nullptr || textSize == 0)
        return MMSYSERR_INVALPARAM;
    wchar_t wide[MAXERRORLENGTH] = {};
    const MMRESULT result = ::midiInGetErrorTextW(code, wide, MAXERRORLENGTH);
    if (result != MMSYSERR_NOERROR)
        return result;
    CopyUtf8(WideToUtf8(wide, MAXERRORLENGTH), text, textSize);
    return result;
}

std::unique_ptr<MidiInDriver> CreatePlatformDriver()
{
    return std::make_unique<WinmmMidiInDriver>();
}
