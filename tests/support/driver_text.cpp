/*
 * Asks a fresh fake driver for the code's text and falls back on a fixed sentence when the driver
 * refuses.
 */
#include "driver_text.h"

#include "platform/fake/fake_driver.h"

std::string DriverText(MMRESULT code)
{
    char text[128] = {};
    FakeMidiInDriver driver;
    return driver.midiInGetErrorText(code, text, sizeof text) == MMSYSERR_NOERROR
               ? std::string(text)
               : "Specified error number is out of range";
}
