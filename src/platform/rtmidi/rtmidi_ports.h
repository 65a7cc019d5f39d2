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

// A port as we find it again: RtMidi numbers ports by their place in a list
// that changes as devices come and go, and a name can stand more than once (two
// identical keyboards), so the place among ports of the same name is kept.
struct RtMidiPort {
    RtMidi::Api api = RtMidi::UNSPECIFIED;
    std::string name;      // whole, as RtMidi gives it (UTF-8)
    unsigned ordinal = 0;  // how many ports of this name come before it
};

// The port as a service address ("jack/1/kt:out"), and back; none when the
// text isn't such an address or names an API this RtMidi lacks.
std::string RtMidiAddress(const RtMidiPort& port);
std::optional<RtMidiPort> ParseRtMidiAddress(const std::string& address);

// The number of the ordinal-th port called name in names, if there is one.
std::optional<unsigned> NthPortNamed(const std::vector<std::string>& names, const std::string& name,
                                     unsigned ordinal) noexcept;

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

// A fresh list of the input ports of every API of apis that starts: all ports
// of one API together, each API in the order it reports them. False when none
// starts.
bool ListRtMidiPorts(const std::vector<RtMidi::Api>& apis, std::vector<RtMidiPort>& ports) noexcept;

// Whether api reports, now, an input port called name (e.g. one of ours).
bool RtMidiInputPortListed(RtMidi::Api api, const std::string& name) noexcept;

// The number under which in reports port now, if it does.
std::optional<unsigned> FindRtMidiPort(RtMidiIn& in, const RtMidiPort& port) noexcept;
