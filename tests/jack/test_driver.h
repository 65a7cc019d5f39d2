// The driver the JACK tests run on: the platform's own (our JACK input on
// Linux), or, built with KEYTRACE_TEST_RTMIDI, the RtMidi driver over JACK, so
// that the macOS driver keeps being tested here.
#pragma once

#include "platform/driver.h"

#include <memory>

#ifdef KEYTRACE_TEST_RTMIDI
#include "platform/rtmidi/rtmidi_driver.h"
inline std::unique_ptr<MidiInDriver> MakeTestDriver()
{
    return std::make_unique<RtMidiInDriver>();
}
#else
inline std::unique_ptr<MidiInDriver> MakeTestDriver()
{
    return CreatePlatformDriver();
}
#endif
