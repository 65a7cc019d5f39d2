// Prints the MIDI input devices keytrace would list, one per line, and exits 1
// when there is none: the run script uses it to decide whether to start the
// virtual keyboard.
#include "platform/driver.h"

#include <cstdio>

int main()
{
    auto driver = CreatePlatformDriver();
    const UINT count = driver->midiInGetNumDevs();
    for (UINT device = 0; device < count; ++device) {
        MidiInCaps caps;
        if (driver->midiInGetDevCaps(device, caps) == MMSYSERR_NOERROR)
            std::printf("%u: %s\n", device, caps.szPname.c_str());
    }
    return count > 0 ? 0 : 1;
}
