// Which libjack the program runs on.
//
// A PipeWire desktop serves JACK clients only through PipeWire's own libjack,
// which Debian and Ubuntu install beside JACK2's, not in its place: a program
// started from the menu loads JACK2's, finds no JACK server, and the keyboards
// that exist only in PipeWire's JACK graph are never listed. Users who know
// start such programs with `pw-jack`, which only puts PipeWire's libjack first
// on the library path. The program does the same by itself, once, before
// anything else runs: when the libjack it was started with is not PipeWire's,
// no JACK2 server answers, PipeWire runs, and PipeWire's libjack lies where
// it belongs beside the one loaded, the program runs itself again with that
// folder first on LD_LIBRARY_PATH.
#pragma once

// PipeWire's libjack (1.x) hands out no port aliases unless the client asks
// with its property jack.fill-aliases; the aliases of its sequencer bridge's
// ports carry the ALSA address the device list tells a mirror by. Asks
// through PIPEWIRE_PROPS, which PipeWire's libjack reads at each client's
// open, unless the user set that variable (the list then falls back on the
// ports' names). Changes the environment: call while no other thread runs.
void AskPipeWireJackForAliases() noexcept;

// Runs the program again on PipeWire's libjack when that is the only JACK
// there is (above); returns when it does not, or when that fails. ARGV is
// main's. Call first thing in main: nothing may be running yet that a new
// program image would cut short.
void RunOnPipeWireJackIfOnlyItServes(char** argv) noexcept;
