// macOS's own driver: our service driver over RtMidi, which reaches CoreMIDI
// there. Everything but this choice of APIs is built and tested on Linux too,
// over RtMidi's JACK API (CreateRtMidiServiceDriver).
#include "rtmidi/rtmidi_ports.h"
#include "rtmidi/rtmidi_service.h"

std::unique_ptr<MidiInDriver> CreatePlatformDriver()
{
    return CreateRtMidiServiceDriver(InputApis());
}
