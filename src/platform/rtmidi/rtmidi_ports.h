// The machine's MIDI input ports as RtMidi sees them, over every API that
// starts here, and the quiet creation of RtMidi input objects.
#pragma once

#include "platform/mm_types.h"

#include <RtMidi.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The client name of the RtMidi objects that list ports, so that our clients
// are recognisable in a JACK graph (JACK appends -01, -02 ... to repeats). An
// open input's client is named by RtMidiInput, keytrace-<pid>-<number>.
inline constexpr const char* kRtMidiClientName = "keytrace";

struct RtMidiPort {
    RtMidi::Api api;
    std::string name;  // whole, as RtMidi gives it (UTF-8)
};

// Collects what RtMidi reports through its error callback, from whichever
// thread reports it, instead of letting RtMidi print or throw.
class RtMidiErrorSink {
public:
    static void Report(RtMidiError::Type type, const std::string& text, void* sink);
    // The winmm-style code of the most serious error since the last call, or
    // 0; warnings are not failures.
    MMRESULT Take() noexcept;

private:
    std::atomic<MMRESULT> error_{MMSYSERR_NOERROR};
};

// The APIs we use, in the order their ports are listed: JACK, the ALSA
// sequencer, CoreMIDI; only those this RtMidi was built with.
std::vector<RtMidi::Api> InputApis();

// An input object on api whose errors go to sink, or null when the API can't
// start on this machine (RtMidi throws then). Nothing is printed.
std::unique_ptr<RtMidiIn> CreateQuietRtMidiIn(RtMidi::Api api, RtMidiErrorSink& sink,
                                              const std::string& clientName = kRtMidiClientName) noexcept;

// A fresh list of the input ports of every API that starts: all ports of one
// API together, each API in the order it reports them.
std::vector<RtMidiPort> ListRtMidiPorts() noexcept;

// Whether api reports, now, an input port called name (e.g. one of ours).
bool RtMidiInputPortListed(RtMidi::Api api, const std::string& name) noexcept;

// The number under which in reports the port called name now, if it does.
std::optional<unsigned> FindRtMidiPort(RtMidiIn& in, const std::string& name) noexcept;
