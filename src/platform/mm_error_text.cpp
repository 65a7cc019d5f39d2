/*
 * Looks a result code up in a fixed table and copies its English text into the caller's buffer,
 * cut to fit if the buffer is short.
 */
#include "mm_error_text.h"

#include <cstring>

namespace {

struct CodeText {
    MMRESULT code;
    const char* text;
};

// Codes are matched by value, so the order is free and gaps are allowed: 12 to 63 have no entry
// and give MMSYSERR_BADERRNUM.
constexpr CodeText kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "An unspecified error occurred in the MIDI driver."},
    {2, "There is no MIDI input device with this number."},
    {3, "The MIDI driver could not enable the device."},
    {4, "The MIDI input device is already in use by another program."},
    {5, "The MIDI input device is not open."},
    {6, "No MIDI driver is installed for this device."},
    {7, "The MIDI driver ran out of memory."},
    {8, "The MIDI driver does not support this function."},
    {9, "The error number is out of range."},
    {10, "An invalid flag was passed to the MIDI driver."},
    {11, "An invalid parameter was passed to the MIDI driver."},
    {64, "The buffer header has not been prepared."},
    {65, "The device still holds queued buffers."},
    {66, "No MIDI map is set up."},
    {67, "The MIDI port is busy and not ready."},
    {68, "The MIDI device has gone away."},
    {69, "The MIDI setup is invalid."},
};

}  // namespace

MMRESULT CopyMidiErrorText(MMRESULT code, char* text, UINT textSize) noexcept
{
    for (const CodeText& entry : kTexts) {
        if (entry.code != code)
            continue;
        if (text == nullptr || textSize == 0)
            return MMSYSERR_INVALPARAM;
        // strncpy adds no zero when the text fills the room, so the last character is set by hand:
        // with textSize 5, code 66 gives "No M" and the zero.
        std::strncpy(text, entry.text, textSize - 1);
        text[textSize - 1] = '\0';
        return MMSYSERR_NOERROR;
    }
    return MMSYSERR_BADERRNUM;
}
