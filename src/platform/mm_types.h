// The winmm-shaped vocabulary of the MIDI input path: handles, the input
// header, notification and result codes. On Windows these are the system's
// own; elsewhere they are defined here so that the same component code, the
// callback and the drivers compile unchanged.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>
// mmsystem.h maps these two names to their A or W function by the UNICODE
// setting, which differs between targets (Qt's defines it, ours don't). Left
// in, they would rename MidiInDriver's methods differently in different
// translation units; the winmm driver calls the W functions by their own names.
#undef midiInGetDevCaps
#undef midiInGetErrorText
#else
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using MMRESULT = UINT;
using HMIDIIN = struct MidiInHandleTag*;
using LPSTR = char*;

#define CALLBACK

// One buffer handed to a driver for system-exclusive input. The driver fills
// lpData, sets dwBytesRecorded and MHDR_DONE in dwFlags, and returns it with
// MIM_LONGDATA. Field order and widths follow the winmm layout so that the
// component's arithmetic on it is the same everywhere.
struct MIDIHDR {
    LPSTR lpData;             // the caller's data block
    DWORD dwBufferLength;     // its size in bytes
    DWORD dwBytesRecorded;    // bytes the driver wrote
    DWORD_PTR dwUser;         // the caller's own use
    DWORD dwFlags;            // MHDR_* below
    MIDIHDR* lpNext;          // driver's queue link
    DWORD_PTR reserved;
    DWORD dwOffset;
    DWORD_PTR dwReserved[8];  // driver's private state
};
using LPMIDIHDR = MIDIHDR*;

// Driver-to-client notifications.
constexpr UINT MIM_OPEN = 0x3C1;
constexpr UINT MIM_CLOSE = 0x3C2;
constexpr UINT MIM_DATA = 0x3C3;
constexpr UINT MIM_LONGDATA = 0x3C4;
constexpr UINT MIM_ERROR = 0x3C5;
constexpr UINT MIM_LONGERROR = 0x3C6;
constexpr UINT MIM_MOREDATA = 0x3CC;

constexpr UINT WM_USER = 0x400;

// MIDIHDR.dwFlags
constexpr DWORD MHDR_DONE = 0x1;
constexpr DWORD MHDR_PREPARED = 0x2;
constexpr DWORD MHDR_INQUEUE = 0x4;

constexpr DWORD CALLBACK_FUNCTION = 0x30000;

// Result codes: general ones from 0, MIDI-specific ones from 64.
constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT MIDIERR_UNPREPARED = 64;
constexpr MMRESULT MIDIERR_STILLPLAYING = 65;
constexpr MMRESULT MIDIERR_NOTREADY = 67;
constexpr MMRESULT MIDIERR_NODEVICE = 68;

constexpr UINT MAXERRORLENGTH = 256;
#endif

// The signature of a function handed to the driver with CALLBACK_FUNCTION.
using MidiInProc = void(CALLBACK*)(HMIDIIN handle, UINT message, DWORD_PTR instance,
                                   DWORD_PTR param1, DWORD_PTR param2);

// Not winmm's: sent by a driver when the system below it dropped input before
// the driver could read it (the ALSA sequencer empties a client's whole input
// FIFO when it overflows). param1 is the number of messages lost, or 0 when
// the driver can't tell; param2 is 0. The callback reports it as it reports
// the ring's own refusals; winmm never sends it.
constexpr UINT MIM_KEYTRACE_INPUTLOST = 0x4B540001;
// Not winmm's: sent once by a driver whose open device went away (unplugged,
// or its program ended); nothing more will be delivered. param1 and param2
// are 0. winmm gives an open input no reliable notice of this.
constexpr UINT MIM_KEYTRACE_DEVICEGONE = 0x4B540002;
// Not winmm's: sent by a driver that was held up past input it can no longer
// read (JACK ran process cycles of ours that we never saw): messages may have
// been lost, or none, if the keyboard was silent meanwhile. param1 and param2
// are 0. A count of what the driver does know was lost comes as
// MIM_KEYTRACE_INPUTLOST beside it.
constexpr UINT MIM_KEYTRACE_INPUTMISSED = 0x4B540003;
// Not winmm's: sent by a driver that had system-exclusive bytes and no queued
// buffer free for them (the application had not given its buffers back yet).
// param1 is the number of bytes lost, or 0 when the driver can't tell; param2
// is 0. winmm drops such bytes without a word.
constexpr UINT MIM_KEYTRACE_SYSEXLOST = 0x4B540004;
