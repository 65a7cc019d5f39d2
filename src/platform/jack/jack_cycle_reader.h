// What an open JACK input does in each process cycle once started: which
// cycles are handed on, what their events become, and what is reported in
// their place when a cycle can't be trusted. Apart from JackInput so that a
// test can run cycles of its own making, with no server.
//
// A cycle is handed on only when it follows the one before it: its start
// frame is the previous callback's start plus the previous callback's frame
// count, and no callback with that start was handed on before. JACK2 resumes a
// client that missed its cycle, and PipeWire begins the next cycle while a
// client still runs and merges wake-ups it missed; then one callback reads a
// buffer another callback read, or reads it while the sender rewrites it. The
// frame count may change from cycle to cycle (PipeWire changes its quantum):
// only the previous callback's count says where the next cycle begins. The
// first cycle after Restart has no predecessor and is handed on.
//
// A cycle another client's connection may have mixed into is not handed on
// either. A cycle not handed on is reported as MIM_KEYTRACE_INPUTLOST with its
// event count (the same cycle read again: the events added since the last
// read), after a system-exclusive message under way is handed back as
// interrupted: its continuation may be in what was lost. Cycles the server ran
// without us are reported as MIM_KEYTRACE_INPUTMISSED: what they carried
// can't be known.
//
// Threads: Cycle is JACK's process thread's; everything else the GUI
// thread's while the process thread is kept out (JackInput's flags).
#pragma once

#include "platform/header_queue.h"
#include "platform/mm_types.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The libjack calls a cycle makes; a test puts its own in their place to
// script each cycle's start frame and events.
struct JackCycleCalls {
    jack_nframes_t (*lastFrameTime)(const jack_client_t* client);
    void* (*portBuffer)(jack_port_t* port, jack_nframes_t frames);
    std::uint32_t (*eventCount)(void* buffer);
    int (*eventGet)(jack_midi_event_t* event, void* buffer, std::uint32_t index);
};

// libjack's own.
const JackCycleCalls& LibjackCycleCalls() noexcept;

class JackCycleReader {
public:
    JackCycleReader(HeaderQueue& headers, MidiInProc callback, HMIDIIN handle, DWORD_PTR instance,
                    const JackCycleCalls& calls = LibjackCycleCalls()) noexcept;

    // Room for the events of one port buffer of bytes; before the first
    // cycle. Throws std::bad_alloc.
    void Reserve(std::size_t bytes);
    // Start: time stamps count from startFrame, and the next cycle has no
    // predecessor. A sampleRate of 0 (unknown) counts as 48000.
    void Restart(jack_nframes_t startFrame, jack_nframes_t sampleRate) noexcept;
    // One process cycle of frames frames. foreignConnection: another client
    // may be mixing its messages into the port's buffer; the cycle is lost.
    // sourceGone: the source has gone away; the first cycle that sees it
    // hands a system-exclusive message under way back as interrupted and
    // reports MIM_KEYTRACE_DEVICEGONE, and nothing is delivered afterwards,
    // whatever a port of the same name sends later.
    void Cycle(jack_client_t* client, jack_port_t* port, jack_nframes_t frames, bool foreignConnection,
               bool sourceGone) noexcept;
    // Stop, Reset: the header being filled goes back with what it holds.
    void Flush(DWORD timeStamp) noexcept;

    // Milliseconds since Restart at frame.
    DWORD StampAt(jack_nframes_t frame) const noexcept;

private:
    bool Follows(jack_nframes_t start) const noexcept;
    void Lose(std::uint32_t events, jack_nframes_t start, bool cyclesMissed) noexcept;

    const MidiInProc callback_;
    const HMIDIIN handle_;
    const DWORD_PTR instance_;
    const JackCycleCalls& calls_;
    SysexAssembler sysex_;

    jack_nframes_t startFrame_ = 0;
    jack_nframes_t sampleRate_ = 48000;

    // The previous callback since Restart, handed on or not.
    bool hasPrevious_ = false;
    jack_nframes_t previousStart_ = 0;
    jack_nframes_t previousFrames_ = 0;
    std::uint32_t previousEvents_ = 0;  // events it handed on or said lost
    // The last start handed on since Restart. Frame time only runs forward,
    // so a start at or before it is one handed on already, or older still.
    bool hasDelivered_ = false;
    jack_nframes_t lastDelivered_ = 0;
    bool goneReported_ = false;

    // The cycle's events, copied before any is delivered (see Cycle).
    struct Copied {
        jack_nframes_t time;
        std::size_t offset;
        std::size_t size;
    };
    std::vector<unsigned char> copiedBytes_;
    std::vector<Copied> copied_;
};
