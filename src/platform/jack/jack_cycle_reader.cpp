#include "jack_cycle_reader.h"

#include <cmath>
#include <cstring>

namespace {

// In periods: how late the first cycle of a new count may come and still be
// taken for a new count alone. A driver's first cycle comes at its own phase,
// up to about two periods after the last one of the driver before (measured
// on PipeWire: 1.6 and 2.0), and later on a loaded machine, which takes its
// time to move the graph; no cycle of ours runs meanwhile. Later still, the
// program was held up as well, and what cycles it missed is said.
constexpr float kNewCountWithin = 8.0F;

jack_nframes_t LastFrameTime(const jack_client_t* client)
{
    return jack_last_frame_time(client);
}

int CycleTimes(const jack_client_t* client, jack_nframes_t* startFrame, jack_time_t* startUsecs,
               jack_time_t* nextUsecs, float* periodUsecs)
{
    return jack_get_cycle_times(client, startFrame, startUsecs, nextUsecs, periodUsecs);
}

void* PortBuffer(jack_port_t* port, jack_nframes_t frames)
{
    return jack_port_get_buffer(port, frames);
}

std::uint32_t EventCount(void* buffer)
{
    return jack_midi_get_event_count(buffer);
}

int EventGet(jack_midi_event_t* event, void* buffer, std::uint32_t index)
{
    return jack_midi_event_get(event, buffer, index);
}

}  // namespace

const JackCycleCalls& LibjackCycleCalls() noexcept
{
    // PipeWire's libjack says "... (using PipeWire 1.4.2)".
    static const JackCycleCalls calls = {&LastFrameTime, &CycleTimes, &PortBuffer, &EventCount, &EventGet,
                                         std::strstr(jack_get_version_string(), "PipeWire") != nullptr};
    return calls;
}

JackCycleReader::JackCycleReader(HeaderQueue& headers, MidiInProc callback, HMIDIIN handle, DWORD_PTR instance,
                                 const JackCycleCalls& calls) noexcept
    : callback_(callback),
      handle_(handle),
      instance_(instance),
      calls_(calls),
      sysex_(headers, callback, handle, instance)
{
}

void JackCycleReader::Reserve(std::size_t bytes)
{
    // Every event takes more than one byte of a port buffer.
    copiedBytes_.resize(bytes);
    copied_.resize(bytes / 2 + 1);
}

void JackCycleReader::Restart(jack_nframes_t startFrame, jack_nframes_t sampleRate) noexcept
{
    startFrame_ = startFrame;
    sampleRate_ = sampleRate != 0 ? sampleRate : 48000;
    hasPrevious_ = false;
    previousTimed_ = Start{};
    hasDelivered_ = false;
}

DWORD JackCycleReader::StampAt(jack_nframes_t frame) const noexcept
{
    // Frame counts wrap; their difference doesn't mind. Start reads an
    // estimate of the current frame, so the first cycle after it may begin a
    // little before: such messages count as arriving at Start.
    const jack_nframes_t frames = frame - startFrame_;
    if (startFrame_ - frame < sampleRate_)
        return 0;
    return static_cast<DWORD>(static_cast<std::uint64_t>(frames) * 1000 / sampleRate_);
}

void JackCycleReader::ReportGone(DWORD timeStamp) noexcept
{
    if (goneReported_)
        return;
    sysex_.Interrupt(timeStamp);
    callback_(handle_, MIM_KEYTRACE_DEVICEGONE, instance_, 0, 0);
    goneReported_ = true;
}

void JackCycleReader::ServerGone() noexcept
{
    ReportGone(hasPrevious_ ? StampAt(NextStart()) : 0);
}

void JackCycleReader::Flush(DWORD timeStamp) noexcept
{
    sysex_.Flush(timeStamp);
}

JackCycleReader::Start JackCycleReader::ReadStart(jack_client_t* client) const noexcept
{
    // One read gives the frame and the time of the same cycle.
    Start start;
    jack_time_t next = 0;
    start.timed = calls_.cycleTimes(client, &start.frame, &start.usecs, &next, &start.periodUsecs) == 0;
    if (!start.timed)
        start.frame = calls_.lastFrameTime(client);
    // PipeWire's last cycle on a driver that is going away has neither time
    // nor period (0, and a period of infinity): no witness.
    if (start.timed && !(start.usecs != 0 && start.periodUsecs > 0 && std::isfinite(start.periodUsecs)))
        start.timed = false;
    return start;
}

bool JackCycleReader::LaterThanDelivered(const Start& start) const noexcept
{
    if (!hasDelivered_)
        return true;
    if (start.timed && lastDelivered_.timed)
        return start.usecs > lastDelivered_.usecs;
    // Wrapping, as frame counts do: later by less than half their range.
    return static_cast<std::int32_t>(start.frame - lastDelivered_.frame) > 0;
}

JackCycleReader::Place JackCycleReader::PlaceOf(const Start& start, jack_nframes_t frames,
                                                bool periodChanged) const noexcept
{
    if (start.frame == previous_.frame)
        return Place::kAgain;
    const jack_nframes_t expected = NextStart();
    // JACK2 counts the first cycle at a new period from the previous start
    // by the new period; PipeWire by the old one, as always.
    const bool follows = start.frame == expected || (periodChanged && start.frame == previous_.frame + frames);
    if (follows)
        return LaterThanDelivered(start) ? Place::kNext : Place::kSeen;
    // The clock of the last callback that had one: one without it in between
    // says nothing of the time.
    const Start& before = previousTimed_;
    if (start.timed && before.timed) {
        if (start.usecs <= before.usecs || !LaterThanDelivered(start))
            return Place::kSeen;
        const float period = before.periodUsecs > start.periodUsecs ? before.periodUsecs : start.periodUsecs;
        const auto elapsed = static_cast<float>(start.usecs - before.usecs);
        // The count ran on by about the time that went by: the same count,
        // and cycles ran without us (a freeze, a late process thread).
        const float framesPerUsec = static_cast<float>(sampleRate_) / 1e6F;
        const auto jumped = static_cast<float>(static_cast<std::int32_t>(start.frame - expected));
        const float late = (elapsed - before.periodUsecs) * framesPerUsec;
        if (jumped > 0 && std::fabs(jumped - late) <= period * framesPerUsec)
            return Place::kAfterMissed;
        // Another count: only the clock can say whether cycles went by.
        return elapsed < kNewCountWithin * period ? Place::kNewCount : Place::kAfterMissed;
    }
    // No clock to ask: the frame count has the last word.
    return static_cast<std::int32_t>(start.frame - expected) > 0 ? Place::kAfterMissed : Place::kSeen;
}

void JackCycleReader::Lose(std::uint32_t events, jack_nframes_t start, bool cyclesMissed) noexcept
{
    // Nothing lost (a buffer read again with nothing new, an empty cycle):
    // a system-exclusive message under way goes on.
    if (events == 0 && !cyclesMissed)
        return;
    sysex_.Interrupt(StampAt(start));
    // What cycles we never saw carried is gone unseen, and nothing tells
    // whether they carried anything: a late cycle found empty doesn't (a
    // single key pressed while we were held up is just what a musician
    // checks for), so they are always said, as a loss that may have been.
    // events counts only what no earlier read of the cycle found.
    if (cyclesMissed)
        callback_(handle_, MIM_KEYTRACE_INPUTMISSED, instance_, 0, 0);
    if (events != 0)
        callback_(handle_, MIM_KEYTRACE_INPUTLOST, instance_, events, 0);
}

void JackCycleReader::Cycle(jack_client_t* client, jack_port_t* port, jack_nframes_t frames,
                            bool foreignConnection, bool sourceGone, bool periodChanged) noexcept
{
    if (goneReported_)
        return;
    const Start now = ReadStart(client);
    const jack_nframes_t start = now.frame;
    if (sourceGone) {
        // Told from here, the one thread that delivers, so that the window
        // places it after everything that came from the device.
        ReportGone(StampAt(start));
        return;
    }
    const Place place = hasPrevious_ ? PlaceOf(now, frames, periodChanged) : Place::kNext;
    if (place == Place::kNewCount) {
        // Time stamps go on from where the old count would have put this
        // cycle, as if the count had never jumped.
        startFrame_ += start - NextStart();
    }
    const bool follows = place == Place::kNext || place == Place::kNewCount;
    // Later than the cycle after the last one: the server ran cycles of ours
    // that we never saw.
    const bool cyclesMissed = place == Place::kAfterMissed;
    // The buffer the last callback read, read again: the server has not begun
    // another cycle, so only events added since (the sender was still writing
    // then) are new; the others were handed on or said lost already.
    const std::uint32_t seenBefore = place == Place::kAgain ? previousEvents_ : 0;
    hasPrevious_ = true;
    previous_ = now;
    if (now.timed)
        previousTimed_ = now;
    previousFrames_ = frames;

    void* buffer = calls_.portBuffer(port, frames);
    // A libjack that copies the events into our own memory in that call leaves
    // nothing the next cycle could change once it returned: only a cycle
    // begun during the fetch may have torn what it copied.
    const bool tornAtFetch = calls_.copiesAtFetch && calls_.lastFrameTime(client) != start;
    const std::uint32_t count = buffer != nullptr ? calls_.eventCount(buffer) : 0;
    previousEvents_ = count > seenBefore ? count : seenBefore;
    if (!follows || foreignConnection) {
        Lose(count > seenBefore ? count - seenBefore : 0, start, cyclesMissed);
        return;
    }
    // Even a cycle that follows may run so late that the server begins the
    // next one while we read, and the sender may then be rewriting the buffer
    // under us (JACK2 hands us the sender's own). So the events are copied
    // first and handed on only if the cycle's start frame, which the server
    // sets as it begins a cycle, is still ours at the end of the copy (of the
    // fetch, where that made our own copy). A failed read ends the copy: it
    // leaves the event as it was.
    std::size_t events = 0;
    std::size_t used = 0;
    for (std::uint32_t i = 0; i < count && events < copied_.size(); ++i) {
        jack_midi_event_t event;
        if (calls_.eventGet(&event, buffer, i) != 0)
            break;
        if (event.size > copiedBytes_.size() - used)
            break;
        if (event.size != 0)
            std::memcpy(copiedBytes_.data() + used, event.buffer, event.size);
        copied_[events++] = {event.time, used, event.size};
        used += event.size;
    }
    if (calls_.copiesAtFetch ? tornAtFetch : calls_.lastFrameTime(client) != start) {
        Lose(count, start, false);
        return;
    }
    hasDelivered_ = true;
    lastDelivered_ = now;
    for (std::size_t i = 0; i < events; ++i)
        sysex_.Deliver(copiedBytes_.data() + copied_[i].offset, copied_[i].size, StampAt(start + copied_[i].time));
    // What the copy could not read is lost after what it could.
    if (events < count)
        Lose(static_cast<std::uint32_t>(count - events), start, false);
}
