/*
 * Walks the device ids from 0 up to a count read once at the start.
 */
#include "device_names.h"

std::vector<std::string> DeviceNames(MidiInDriver& driver)
{
    std::vector<std::string> names;
    const UINT count = driver.midiInGetNumDevs();
    for (UINT i = 0; i < count; ++i) {
        MidiInCaps caps;
        // A skipped device shifts the later ones: if id 1 fails, names[1] is device 2.
        if (driver.midiInGetDevCaps(i, caps) == MMSYSERR_NOERROR)
            names.push_back(caps.szPname);
    }
    return names;
}
