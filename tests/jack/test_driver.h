// The driver the JACK tests run on: the platform's own (our JACK input on
// Linux), or, built with KEYTRACE_TEST_RTMIDI, macOS's (the service driver over
// RtMidi) on RtMidi's JACK API, so that the macOS driver keeps being tested
// here.
#pragma once

#include "platform/driver.h"

#include <memory>

#ifdef KEYTRACE_TEST_RTMIDI
#include "platform/rtmidi/rtmidi_service.h"
inline std::unique_ptr<MidiInDriver> MakeTestDriver()
{
    return CreateRtMidiServiceDriver({RtMidi::UNIX_JACK});
}
// RtMidi gives no notice of a port that goes away.
constexpr bool kTestDriverReportsDeviceGone = false;
#else
inline std::unique_ptr<MidiInDriver> MakeTestDriver()
{
    return CreatePlatformDriver();
}
constexpr bool kTestDriverReportsDeviceGone = true;
#endif
