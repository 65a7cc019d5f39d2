/*
 * Turns the bytes of a MIDI event into display text and a press, release or neither verdict,
 * keeping no state between calls.
 */
#include "note_names.h"

#include <cstdio>

const std::array<const char*, 12> NoteNames = {"C", "D flat", "D", "E flat", "E", "F",
                                                "G flat", "G", "A flat", "A", "B flat", "B"};

std::string FormatEventNumber(int value)
{
    // Room for the longest 32-bit int, -2147483648, and its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%2.2d", value);
    return text;
}

std::string EventLine(std::uint8_t firstData, std::uint8_t secondData, std::uint8_t statusByte)
{
    return FormatEventNumber(firstData) + " - " + FormatEventNumber(secondData) + " - " +
           FormatEventNumber(statusByte);
}

NoteAction ClassifyNote(std::uint8_t statusByte, std::uint8_t secondData)
{
    // The low four bits carry the channel, so 146 is a note-on just as 144 is.
    const bool noteOff = statusByte >= 128 && statusByte <= 143;
    const bool noteOn = statusByte >= 144 && statusByte <= 159;
    if (secondData != 0) {
        if (noteOff)
            return NoteAction::Release;
        if (noteOn)
            return NoteAction::Press;
        return NoteAction::None;
    }
    return noteOff || noteOn ? NoteAction::Release : NoteAction::None;
}

const char* NoteName(std::uint8_t noteNumber)
{
    // Any byte leaves an index of 0 to 11: 61 gives 1, D flat, and so does 73.
    return NoteNames[noteNumber % 12];
}
