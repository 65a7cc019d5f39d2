// libFuzzer entry point: every input is one script for the MIDI input component.
#include "midi_input_script.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    RunMidiInputScript(data, size);
    return 0;
}
