// What an open JACK input does in each process cycle once started: which
// cycles are handed on, what their events become, and what is reported in
// their place when a cycle can't be trusted. Apart from JackInput so that a
// test can run cycles of its own making, with no server.
//
// A cycle is handed on only when it follows the one before it: its start
// frame is the previous callback's start plus the previous callback's frame
// count, and it is later than the last cycle handed on. JACK2 resumes a client
// that missed its cycle, and PipeWire begins the next cycle while a client
// still runs and merges wake-ups it missed; then one callback reads a buffer
// another callback read, or reads it while the sender rewrites it (JACK2's
// port buffer is the sender's; PipeWire's libjack copies the events into
// ours as we fetch the buffer, and only that copy can be torn). The frame
// count may change from cycle to cycle (PipeWire changes its quantum): only
// the previous callback's count says where the next cycle begins, except
// right after the server announced a new period (JACK2 counts the first cycle
// at the new period from the previous start). The first cycle after Restart
// has no predecessor and is handed on.
//
// Frame counts alone can't tell a freeze from a new count: PipeWire's frame
// time is the position of the driver that runs the graph, and a node moved to
// another driver (a sound card that appears, a link into a group a card
// drives) continues from that driver's count, backwards or forwards. So each
// cycle's wall-clock start (jack_get_cycle_times) is the second witness. A
// start frame that doesn't follow but ran on by about the time that went by
// is the same count after cycles we never saw. Any other jump is a new count:
// the cycle is handed on, its time stamps continued, when it began within a
// few periods of the previous one (a new driver's first cycle comes at its own
// phase, and moving the graph takes time), and after cycles we never saw when
// it began later. One that
// began no later than the last cycle handed on was seen already.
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
    // jack_get_cycle_times: non-zero when the server gives no times.
    int (*cycleTimes)(const jack_client_t* client, jack_nframes_t* startFrame, jack_time_t* startUsecs,
                      jack_time_t* nextUsecs, float* periodUsecs);
    void* (*portBuffer)(jack_port_t* port, jack_nframes_t frames);
    std::uint32_t (*eventCount)(void* buffer);
    int (*eventGet)(jack_midi_event_t* event, void* buffer, std::uint32_t index);
    // portBuffer hands out the client's own copy of the port's events, made
    // in that call (PipeWire's libjack), not the sender's buffer (JACK2's).
    bool copiesAtFetch;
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
    // whatever a port of the same name sends later. periodChanged: the
    // server announced a new period since the cycle before.
    void Cycle(jack_client_t* client, jack_port_t* port, jack_nframes_t frames, bool foreignConnection,
               bool sourceGone, bool periodChanged = false) noexcept;
    // The source's server went away: a system-exclusive message under way is
    // handed back as interrupted and MIM_KEYTRACE_DEVICEGONE reported, at
    // the end of the last cycle read, unless the source's going was already;
    // nothing is delivered afterwards.
    void ServerGone() noexcept;
    // Stop, Reset: the header being filled goes back with what it holds.
    void Flush(DWORD timeStamp) noexcept;

    // Milliseconds since Restart at frame.
    DWORD StampAt(jack_nframes_t frame) const noexcept;

private:
    // Where a cycle stands to the callback before it.
    struct Start {
        jack_nframes_t frame = 0;
        bool timed = false;  // the server gave its times
        jack_time_t usecs = 0;
        float periodUsecs = 0;
    };
    enum class Place {
        kNext,         // follows: handed on
        kNewCount,     // the frame count jumped, the clock says nothing was missed: handed on
        kAgain,        // the buffer the previous callback read
        kSeen,         // no later than the last cycle handed on
        kAfterMissed,  // later than the cycle after the previous one
    };
    Start ReadStart(jack_client_t* client) const noexcept;
    // Where the cycle after the previous callback begins, by its count.
    jack_nframes_t NextStart() const noexcept { return previous_.frame + previousFrames_; }
    Place PlaceOf(const Start& start, jack_nframes_t frames, bool periodChanged) const noexcept;
    bool LaterThanDelivered(const Start& start) const noexcept;
    void Lose(std::uint32_t events, jack_nframes_t start, bool cyclesMissed) noexcept;
    void ReportGone(DWORD timeStamp) noexcept;

    const MidiInProc callback_;
    const HMIDIIN handle_;
    const DWORD_PTR instance_;
    const JackCycleCalls& calls_;
    SysexAssembler sysex_;

    jack_nframes_t startFrame_ = 0;
    jack_nframes_t sampleRate_ = 48000;

    // The previous callback since Restart, handed on or not.
    bool hasPrevious_ = false;
    Start previous_;
    Start previousTimed_;  // the last previous callback that had times
    jack_nframes_t previousFrames_ = 0;
    std::uint32_t previousEvents_ = 0;  // events it handed on or said lost
    // The last cycle handed on since Restart. Frame and wall-clock time only
    // run forward, so a start at or before it is one handed on already, or
    // older still.
    bool hasDelivered_ = false;
    Start lastDelivered_;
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
