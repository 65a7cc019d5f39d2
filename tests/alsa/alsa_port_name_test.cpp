// The names the ALSA service shows: lasting, readable, without numbers.
#include "platform/alsa/alsa_sequencer_service.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char* client;
    const char* port;
    const char* shown;
};

const NameCase kNames[] = {
    // The port's name already says whose it is.
    {"Midi Through", "Midi Through Port-0", "Midi Through Port-0"},
    {"Keystation 49", "Keystation 49 MIDI 1", "Keystation 49 MIDI 1"},
    // Otherwise the client's name goes first.
    {"Virtual Raw MIDI 0-0", "VirMIDI 0-0", "Virtual Raw MIDI 0-0: VirMIDI 0-0"},
    {"FLUID Synth (1234)", "Synth input port (1234:0)", "FLUID Synth (1234): Synth input port (1234:0)"},
    // Case matters: "midi" doesn't begin with "MIDI".
    {"MIDI", "midi out", "MIDI: midi out"},
    // Only a beginning counts, not a shorter client name inside.
    {"Key", "My Key", "Key: My Key"},
    // Non-ASCII names pass as they are.
    {"Clavier \xC3\xA9lectrique", "Sortie", "Clavier \xC3\xA9lectrique: Sortie"},
    // Empty halves leave no dangling separator.
    {"", "Port", "Port"},
    {"Client", "", "Client"},
};

TEST(AlsaPortName, ComposesTheShownName)
{
    for (const NameCase& c : kNames)
        EXPECT_EQ(AlsaPortName(c.client, c.port), c.shown) << c.client << " / " << c.port;
}

}  // namespace
