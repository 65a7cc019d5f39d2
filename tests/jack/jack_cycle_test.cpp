// Which process cycles our JACK input hands on, run with scripted libjack
// calls and no server: each cycle's start frame, frame count and events are
// the test's, as a server that runs late, skips or repeats would give them.
#include "delivery_log.h"

#include "platform/jack/jack_cycle_reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One callback as the script gives it.
struct Scripted {
    jack_nframes_t start = 0;
    jack_nframes_t frames = 256;
    // The start frame read after the copy: the server began the next cycle
    // during it when this differs from start.
    jack_nframes_t startAfterCopy = 0;
    std::vector<std::vector<unsigned char>> events;
    // Events from this index on fail to read.
    std::size_t readable = SIZE_MAX;
    // The cycle's wall-clock start in microseconds; below 0, the previous
    // cycle's plus the frames between their starts (the time a server with
    // one frame count gives).
    std::int64_t usecs = -1;
    // The server gives the cycle's times.
    bool timed = true;
    // ... but as PipeWire does for a driver that goes away: 0, and a period
    // of infinity.
    bool garbled = false;
    // The server began the next cycle while the buffer was fetched (a libjack
    // that copies the events there reads the start frame right after).
    bool nextBeganDuringFetch = false;
};

constexpr std::int64_t UsecsOf(std::int64_t frames)
{
    return frames * 1000000 / 48000;
}

// The cycle being run, with its time; the scripted calls read them. One test
// at a time.
Scripted g_cycle;
std::int64_t g_usecs = 0;
int g_frameTimeReads = 0;
bool g_counted = false;  // the reader has asked for the event count

// Without times the reader asks for the start frame first. Then it asks after
// its copy, or, with a libjack that copies at the fetch, right after the fetch
// (before it counts the events).
jack_nframes_t ScriptedLastFrameTime(const jack_client_t*)
{
    if (!g_cycle.timed && g_frameTimeReads++ == 0)
        return g_cycle.start;
    if (!g_counted)
        return g_cycle.nextBeganDuringFetch ? g_cycle.start + g_cycle.frames : g_cycle.start;
    return g_cycle.startAfterCopy;
}

int ScriptedCycleTimes(const jack_client_t*, jack_nframes_t* startFrame, jack_time_t* startUsecs,
                       jack_time_t* nextUsecs, float* periodUsecs)
{
    if (!g_cycle.timed)
        return -1;
    *startFrame = g_cycle.start;
    *startUsecs = static_cast<jack_time_t>(g_usecs);
    *periodUsecs = static_cast<float>(UsecsOf(g_cycle.frames));
    *nextUsecs = *startUsecs + static_cast<jack_time_t>(*periodUsecs);
    if (g_cycle.garbled) {
        *startUsecs = 0;
        *nextUsecs = 0;
        *periodUsecs = std::numeric_limits<float>::infinity();
    }
    return 0;
}

void* ScriptedPortBuffer(jack_port_t*, jack_nframes_t)
{
    return &g_cycle;
}

std::uint32_t ScriptedEventCount(void* buffer)
{
    g_counted = true;
    return static_cast<std::uint32_t>(static_cast<Scripted*>(buffer)->events.size());
}

int ScriptedEventGet(jack_midi_event_t* event, void* buffer, std::uint32_t index)
{
    auto* cycle = static_cast<Scripted*>(buffer);
    auto& events = cycle->events;
    if (index >= events.size() || index >= cycle->readable)
        return -1;
    event->time = index;
    event->size = events[index].size();
    event->buffer = events[index].data();
    return 0;
}

// As JACK2's libjack: the buffer fetched is the sender's.
const JackCycleCalls kScriptedCalls = {&ScriptedLastFrameTime, &ScriptedCycleTimes, &ScriptedPortBuffer,
                                       &ScriptedEventCount, &ScriptedEventGet, false};
// As PipeWire's: the events are copied into the client's memory at the fetch.
const JackCycleCalls kScriptedCopyingCalls = {&ScriptedLastFrameTime, &ScriptedCycleTimes, &ScriptedPortBuffer,
                                              &ScriptedEventCount, &ScriptedEventGet, true};

class Reader {
public:
    explicit Reader(const JackCycleCalls& calls = kScriptedCalls)
        : reader_(headers_, &DeliveryLog::Callback, nullptr, log_.Instance(), calls)
    {
        reader_.Reserve(4096);
        reader_.Restart(0, 48000);
    }

    void Run(const Scripted& cycle, bool sourceGone = false, bool foreign = false, bool periodChanged = false)
    {
        g_cycle = cycle;
        g_frameTimeReads = 0;
        g_counted = false;
        if (cycle.usecs >= 0)
            g_usecs = cycle.usecs;
        else if (ran_)
            g_usecs += UsecsOf(static_cast<std::int32_t>(cycle.start - lastStart_));
        else
            g_usecs = UsecsOf(cycle.start);
        ran_ = true;
        lastStart_ = cycle.start;
        reader_.Cycle(nullptr, nullptr, cycle.frames, foreign, sourceGone, periodChanged);
    }

    HeaderQueue& Headers() { return headers_; }
    JackCycleReader& Get() { return reader_; }
    const DeliveryLog& Log() const { return log_; }

private:
    DeliveryLog log_;
    HeaderQueue headers_;
    JackCycleReader reader_;
    bool ran_ = false;
    jack_nframes_t lastStart_ = 0;
};

// What the callback got, one word each: "data N" (the note of a delivered
// note on), "lost N", "missed", "gone", "error", "longdata N" and
// "longerror N" (bytes).
std::string Describe(const std::vector<Delivery>& deliveries)
{
    std::ostringstream text;
    for (const Delivery& delivery : deliveries) {
        switch (delivery.message) {
        case MIM_DATA:
            text << "data " << ((delivery.param1 >> 8) & 0xFF);
            break;
        case MIM_KEYTRACE_INPUTLOST:
            text << "lost " << delivery.param1;
            break;
        case MIM_KEYTRACE_INPUTMISSED:
            text << "missed";
            break;
        case MIM_KEYTRACE_DEVICEGONE:
            text << "gone";
            break;
        case MIM_ERROR:
            text << "error";
            break;
        case MIM_LONGDATA:
            text << "longdata " << delivery.bytes.size();
            break;
        case MIM_LONGERROR:
            text << "longerror " << delivery.bytes.size();
            break;
        default:
            text << "message " << delivery.message;
        }
        text << "; ";
    }
    return text.str();
}

std::vector<unsigned char> Note(unsigned char key)
{
    return {0x90, key, 0x40};
}

// --- which cycles are handed on -------------------------------------------------

struct Step {
    jack_nframes_t start;
    jack_nframes_t frames;
    bool handedOn;
    // The server began the next cycle during the copy (at start + frames).
    bool nextBeganDuringCopy = false;
    // Start is called again before this cycle.
    bool restartBefore = false;
    // Another client's connection is flagged.
    bool foreign = false;
    // It begins later than the cycle after the last one: the server ran
    // cycles we never saw, which are told as missed before its own loss.
    bool afterMissedCycles = false;
    // Its wall-clock start (Scripted::usecs).
    std::int64_t usecs = -1;
    // The server announced a new period before it.
    bool periodChanged = false;
    bool timed = true;
    bool garbled = false;
};

struct RuleCase {
    const char* name;
    std::vector<Step> steps;
};

const std::vector<RuleCase> kRuleCases = {
    {"in order", {{0, 256, true}, {256, 256, true}, {512, 256, true}}},
    {"a repeat", {{0, 256, true}, {256, 256, true}, {256, 256, false}, {512, 256, true}}},
    {"a gap", {{0, 256, true}, {768, 256, false, false, false, false, true}, {1024, 256, true}}},
    // The callback for 256 runs once 512 has begun and reads 512; then 512's
    // own callback reads it again.
    {"a late start",
     {{0, 256, true}, {512, 256, false, false, false, false, true}, {512, 256, false}, {768, 256, true}}},
    // Only the previous callback's count says where the next cycle begins.
    {"a quantum change", {{0, 256, true}, {256, 1024, true}, {1280, 64, true}, {1344, 64, true}, {1408, 256, true}}},
    {"a gap at a quantum change",
     {{0, 256, true}, {256, 1024, true}, {2304, 1024, false, false, false, false, true}, {3328, 64, true}}},
    // JACK2 counts the first cycle at a new period from the previous start by
    // the new period, and began it one old period after the previous one.
    {"JACK2's period change",
     {{0, 256, true},
      {256, 256, true},
      {.start = 768, .frames = 512, .handedOn = true, .usecs = UsecsOf(512), .periodChanged = true},
      {1280, 512, true},
      {.start = 1408, .frames = 128, .handedOn = true, .usecs = UsecsOf(1792), .periodChanged = true}}},
    // The announcement alone says it, without the times.
    {"JACK2's period change without times",
     {{.start = 0, .frames = 256, .handedOn = true, .timed = false},
      {.start = 256, .frames = 256, .handedOn = true, .timed = false},
      {.start = 768, .frames = 512, .handedOn = true, .periodChanged = true, .timed = false},
      {.start = 1280, .frames = 512, .handedOn = true, .timed = false}}},
    // PipeWire 0.3's libjack skips our callback in the cycle its quantum
    // changes in, until its own thread has told us the new size: that cycle
    // ran without us, and what it carried is gone.
    {"PipeWire's period change that skips a cycle",
     {{0, 1024, true},
      {1024, 1024, true},
      {.start = 2560, .frames = 512, .handedOn = false, .afterMissedCycles = true, .usecs = UsecsOf(3072),
       .periodChanged = true},
      {3072, 512, true}}},
    // Back to cycles handed on already, in frames and in time, then on again
    // from there: the ones that follow each other are still repeats.
    {"back and forward again",
     {{0, 256, true}, {256, 256, true}, {512, 256, true}, {0, 256, false}, {256, 256, false}, {512, 256, false},
      {768, 256, true}}},
    // Our node moved to a driver of its own count (PipeWire): the frame
    // count jumps back, and the clock says the cycle came one period after
    // the last. A new count, not a repeat: it once refused every cycle until
    // the new count passed the old one, hours later.
    {"a jump back to another driver's count",
     {{100000, 256, true},
      {100256, 256, true},
      {.start = 5000, .frames = 256, .handedOn = true, .usecs = UsecsOf(100512)},
      {5256, 256, true},
      {5512, 256, true}}},
    // As PipeWire moved a node to a new driver and back (a second dummy
    // driver of higher priority, made and removed): the cycle that ran as
    // the node left read again, and each new driver's first cycle at its own
    // phase, 1.6 and 2.0 periods after the last one.
    {"a move to another driver and back, out of phase",
     {{.start = 97280, .frames = 1024, .handedOn = true, .usecs = 1000000},
      {.start = 97280, .frames = 1024, .handedOn = false, .usecs = 1000000},
      {.start = 2048, .frames = 1024, .handedOn = true, .usecs = 1034171},
      {3072, 1024, true},
      {.start = 99328, .frames = 1024, .handedOn = true, .usecs = 1055504 + 42041},
      {100352, 1024, true}}},
    // The last cycle on a driver that goes away has no times (PipeWire gives
    // 0 and a period of infinity): the frame count alone judges it, and the
    // next cycle's time is judged against the last cycle that had one.
    {"a driver's last cycle without times",
     {{.start = 65280, .frames = 1024, .handedOn = true, .usecs = 1000000},
      {.start = 0, .frames = 1024, .handedOn = false, .garbled = true},
      {.start = 67328, .frames = 1024, .handedOn = true, .usecs = 1042666},
      {68352, 1024, true}}},
    {"a jump forward to another driver's count",
     {{0, 256, true},
      {256, 256, true},
      {.start = 900000, .frames = 256, .handedOn = true, .usecs = UsecsOf(512)},
      {900256, 256, true}}},
    // A jump whose clock shows time for cycles in between: they are missed,
    // whatever the count says.
    {"a jump forward after missed time",
     {{0, 256, true},
      {256, 256, true},
      {.start = 900000, .frames = 256, .handedOn = false, .afterMissedCycles = true, .usecs = UsecsOf(512 + 4800)},
      {900256, 256, true}}},
    // A count that ran on by the time that went by is the same count, also
    // when that was less than the couple of periods a new count may take.
    {"one cycle missed",
     {{0, 256, true},
      {256, 256, true},
      {.start = 768, .frames = 256, .handedOn = false, .afterMissedCycles = true, .usecs = UsecsOf(768)},
      {1024, 256, true}}},
    {"a jump back after missed time",
     {{100000, 256, true},
      {100256, 256, true},
      {.start = 5000, .frames = 256, .handedOn = false, .afterMissedCycles = true, .usecs = UsecsOf(100512 + 4800)},
      {5256, 256, true}}},
    // Without the server's times the frame count has the last word.
    {"a gap without times",
     {{.start = 0, .frames = 256, .handedOn = true, .timed = false},
      {.start = 768, .frames = 256, .handedOn = false, .afterMissedCycles = true, .timed = false},
      {.start = 1024, .frames = 256, .handedOn = true, .timed = false}}},
    // (Every server we know gives times: this is the fallback, which can't
    // tell a new count from cycles handed on already.)
    {"a jump back without times",
     {{.start = 100000, .frames = 256, .handedOn = true, .timed = false},
      {.start = 100256, .frames = 256, .handedOn = true, .timed = false},
      {.start = 5000, .frames = 256, .handedOn = false, .timed = false},
      {.start = 5256, .frames = 256, .handedOn = false, .timed = false}}},
    {"the frame counter wraps", {{0xFFFFFF00u, 256, true}, {0, 256, true}, {256, 256, true}}},
    {"the next cycle begins during the copy",
     {{0, 256, true}, {256, 256, false, true}, {512, 256, true}, {768, 256, true}}},
    // The first cycle after Start has no predecessor, whatever came before.
    {"a restart", {{0, 256, true}, {256, 256, true}, {9000, 256, true, false, true}, {9256, 256, true}}},
    {"a restart onto a cycle handed on before", {{0, 256, true}, {0, 256, true, false, true}, {256, 256, true}}},
    // Lost while flagged, in order or not, and in order again afterwards.
    {"another client's connection",
     {{0, 256, true}, {256, 256, false, false, false, true}, {512, 256, false, false, false, true},
      {768, 256, true}}},
};

void PrintTo(const RuleCase& rule, std::ostream* out)
{
    *out << rule.name;
}

class CycleRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CycleRule, HandsOnOnlyACycleThatFollowsTheOneBeforeAndReportsTheRestAsLost)
{
    Reader reader;
    std::ostringstream expected;
    const std::vector<Step>& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (step.restartBefore)
            reader.Get().Restart(step.start, 48000);
        // Cycle i carries i + 1 notes (keys 10 * i + n), so that a loss says
        // which cycle it was.
        Scripted cycle;
        cycle.start = step.start;
        cycle.frames = step.frames;
        cycle.usecs = step.usecs;
        cycle.timed = step.timed;
        cycle.garbled = step.garbled;
        cycle.startAfterCopy = step.nextBeganDuringCopy ? step.start + step.frames : step.start;
        for (std::size_t n = 0; n <= i; ++n)
            cycle.events.push_back(Note(static_cast<unsigned char>(10 * i + n)));
        reader.Run(cycle, false, step.foreign, step.periodChanged);
        if (step.handedOn) {
            for (std::size_t n = 0; n <= i; ++n)
                expected << "data " << 10 * i + n << "; ";
        } else {
            if (step.afterMissedCycles)
                expected << "missed; ";
            // The cycle just read, read again: only the one note more than
            // last time is new.
            const bool reread = i > 0 && steps[i - 1].start == step.start;
            expected << "lost " << (reread ? 1 : i + 1) << "; ";
        }
    }
    EXPECT_EQ(Describe(reader.Log().Deliveries()), expected.str());
}

INSTANTIATE_TEST_SUITE_P(Sequences, CycleRule, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// A cycle not handed on that holds no events: read again, or read while the
// next began, it lost nothing; late after cycles we never saw, it says
// nothing of theirs, which are told as missed all the same (a lone key
// pressed while we were held up must not go unsaid).
struct EmptyLoss {
    const char* name;
    std::vector<Scripted> after;  // after a cycle at 0 and an empty one at 256
    const char* expected;
};

const std::vector<EmptyLoss> kEmptyLosses = {
    {"a repeat", {{256, 256, 256, {}}, {512, 256, 512, {Note(2)}}}, "data 1; data 2; "},
    {"the next began during the copy", {{512, 256, 768, {}}, {768, 256, 768, {Note(2)}}}, "data 1; data 2; "},
    {"late after missed cycles", {{1024, 256, 1024, {}}, {1280, 256, 1280, {Note(2)}}}, "data 1; missed; data 2; "},
    {"late after missed cycles, then read again",
     {{1024, 256, 1024, {}}, {1024, 256, 1024, {}}, {1280, 256, 1280, {Note(2)}}},
     "data 1; missed; data 2; "},
};

// The buffer a callback read, read again by the next: what was handed on or
// said lost is not said again, only what the sender added since.
TEST(CycleReader, ACycleReadAgainSaysOnlyWhatWasAddedSince)
{
    Reader reader;
    reader.Run({0, 256, 0, {Note(1), Note(2)}});
    reader.Run({0, 256, 0, {Note(1), Note(2)}});       // handed on: nothing new
    reader.Run({1024, 256, 1024, {Note(3)}});          // late: missed, and its own lost
    reader.Run({1024, 256, 1024, {Note(3), Note(4)}});  // read again as the sender wrote on
    reader.Run({1280, 256, 1280, {Note(5)}});
    EXPECT_EQ(Describe(reader.Log().Deliveries()), "data 1; data 2; missed; lost 1; lost 1; data 5; ");
}

// Where libjack copies the events into our memory as we fetch the buffer
// (PipeWire), a next cycle begun during our own copy changes nothing we read:
// handed on. One begun during the fetch may have torn that copy: lost, as
// JACK2's during the copy. (A machine held up in the process thread lost
// whole cycles this way, and said so.)
TEST(CycleReader, WhereLibjackCopiesAtTheFetchOnlyANextCycleDuringTheFetchLoses)
{
    Reader reader(kScriptedCopyingCalls);
    reader.Run({0, 256, 0, {Note(1)}});
    reader.Run({256, 256, 512, {Note(2)}});  // the next began during our copy
    Scripted torn{512, 256, 768, {Note(3)}};
    torn.nextBeganDuringFetch = true;
    reader.Run(torn);
    reader.Run({768, 256, 768, {Note(4)}});
    EXPECT_EQ(Describe(reader.Log().Deliveries()), "data 1; data 2; lost 1; data 4; ");
}

// Events the copy can't read are said lost, after those it could.
TEST(CycleReader, EventsThatFailToReadAreSaidLostAfterTheRest)
{
    Reader reader;
    Scripted cycle{0, 256, 0, {Note(1), Note(2), Note(3)}};
    cycle.readable = 1;
    reader.Run(cycle);
    reader.Run({256, 256, 256, {Note(4)}});
    EXPECT_EQ(Describe(reader.Log().Deliveries()), "data 1; lost 2; data 4; ");
}

TEST(CycleReader, ALostCycleWithoutEventsReportsOnlyCyclesNeverSeen)
{
    for (const EmptyLoss& loss : kEmptyLosses) {
        SCOPED_TRACE(loss.name);
        Reader reader;
        reader.Run({0, 256, 0, {Note(1)}});
        reader.Run({256, 256, 256, {}});
        for (const Scripted& cycle : loss.after)
            reader.Run(cycle);
        EXPECT_EQ(Describe(reader.Log().Deliveries()), loss.expected);
    }
}

// A system-exclusive message under way when a cycle is lost, or when the
// source goes, goes back as interrupted before the report; a continuation of
// it in a later cycle is no continuation of anything. A cycle read again with
// nothing added lost nothing, and the message goes on. Once the source is
// gone, nothing more is delivered, whatever its port's name sends.
struct Ending {
    const char* name;
    Scripted second;
    bool foreign;
    bool sourceGone;
    const char* expected;
};

const std::vector<Ending> kEndings = {
    {"a gap", {512, 256, 512, {{0x04, 0x05}}}, false, false, "longerror 4; missed; lost 1; error; data 7; "},
    {"a repeat with an event added", {0, 256, 0, {{0xF0, 0x01, 0x02, 0x03}, {0x04, 0x05}}}, false, false,
     "longerror 4; lost 1; error; data 7; "},
    // Nothing lost: the message goes on.
    {"a repeat with nothing added", {0, 256, 0, {{0xF0, 0x01, 0x02, 0x03}}}, false, false, "longdata 6; data 7; "},
    {"another client's connection", {256, 256, 256, {{0x04, 0x05}}}, true, false,
     "longerror 4; lost 1; error; data 7; "},
    {"the source gone", {256, 256, 256, {{0x04, 0x05}}}, false, true, "longerror 4; gone; "},
};

TEST(CycleReader, ALostCycleOrAGoneSourceEndsTheSystemExclusiveMessageUnderWay)
{
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        Reader reader;
        std::vector<char> data(64);
        MIDIHDR header{};
        header.lpData = data.data();
        header.dwBufferLength = static_cast<DWORD>(data.size());
        header.dwFlags = MHDR_PREPARED;
        ASSERT_EQ(reader.Headers().Add(&header, sizeof header), MMSYSERR_NOERROR);

        reader.Run({0, 256, 0, {{0xF0, 0x01, 0x02, 0x03}}});
        reader.Run(ending.second, ending.sourceGone, ending.foreign);
        // In order after the second cycle, the source gone or not.
        const jack_nframes_t next = ending.second.start + 256;
        reader.Run({next, 256, next, {{0x06, 0xF7}, Note(7)}}, ending.sourceGone);
        reader.Run({next + 256, 256, next + 256, {Note(8)}}, false);
        std::string expected = ending.expected;
        if (!ending.sourceGone)
            expected += "data 8; ";
        EXPECT_EQ(Describe(reader.Log().Deliveries()), expected);
    }
}

}  // namespace
