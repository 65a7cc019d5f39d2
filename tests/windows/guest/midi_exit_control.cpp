// winmm alone, none of our code: opens the first MIDI input device with a
// callback function, starts, resets and closes it, says so, and returns 0.
// How this process ends shows what Wine does at exit once a MIDI input was
// open, beside keytrace.exe doing the same.
#include <windows.h>

#include <cstdio>

namespace {
void CALLBACK Ignore(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}
}  // namespace

int main()
{
    if (midiInGetNumDevs() == 0)
        return 3;
    HMIDIIN handle = nullptr;
    if (midiInOpen(&handle, 0, reinterpret_cast<DWORD_PTR>(Ignore), 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
        return 4;
    midiInStart(handle);
    midiInReset(handle);
    if (midiInClose(handle) != MMSYSERR_NOERROR)
        return 5;
    std::puts("closed");
    std::fflush(stdout);
    return 0;
}
