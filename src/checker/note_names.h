// How one MIDI event reads in the boxes: its three numbers as text, and whether
// a check run counts it as a key press, a key release or nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Pitch-class names, indexed by note number modulo 12; flats, never sharps.
extern const std::array<const char*, 12> NoteNames;

enum class NoteAction { None, Press, Release };

// "%2.2d": at least two digits, so 5 reads 05 and 144 stays 144.
std::string FormatEventNumber(int value);
// note + " - " + velocity + " - " + status.
std::string EventLine(std::uint8_t firstData, std::uint8_t secondData, std::uint8_t statusByte);
// Note-on with a velocity presses; note-off, and note-on with velocity 0,
// release; everything else is no key at all.
NoteAction ClassifyNote(std::uint8_t statusByte, std::uint8_t secondData);
const char* NoteName(std::uint8_t noteNumber);
