// Link-time stand-ins for the ALSA sequencer calls our ALSA input makes, for
// the test program that links alsa_sequencer_seams.cpp: there is no kernel
// sequencer on the host, so every open finds one port, and what
// snd_seq_event_input hands over is the test's script, an overrun (-ENOSPC)
// at any place it likes included. The input's own reader thread reads it.
#pragma once

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

namespace alsa_seams {

// The one port there is: client, port and the names StillThere compares.
constexpr int kClient = 24;
constexpr int kPort = 0;
constexpr const char* kClientName = "Keys";
constexpr const char* kPortName = "Keys MIDI 1";

// What the next reads hand over, in order.
void Event(const snd_seq_event_t& event);
// A system-exclusive piece from the port, as the sequencer hands it on.
void Sysex(std::vector<unsigned char> bytes);
// A short message from the port (encoded as the sequencer would).
void Short(const std::vector<unsigned char>& bytes);
// The kernel emptied our FIFO when it overflowed.
void Overrun();

// Wakes the reader and waits until it has read everything scripted and
// found nothing more; false after 5 s.
bool Drain();

}  // namespace alsa_seams
