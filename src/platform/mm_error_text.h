// Result texts for the drivers that are not winmm itself (RtMidi, the fake),
// in winmm's style, so that the component's messages read the same everywhere.
#pragma once

#include "mm_types.h"

// Copies the text of code into text (textSize characters with the zero).
// Returns MMSYSERR_BADERRNUM, writing nothing, for a code without a text.
MMRESULT CopyMidiErrorText(MMRESULT code, char* text, UINT textSize) noexcept;
