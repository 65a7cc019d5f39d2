// The one rule by which our Linux inputs assemble system-exclusive messages
// from the events their systems hand over, as a table of cases: the events,
// the buffers the application queued, the points where input stops, is reset
// or is lost; and what the callback gets. Each case runs through JACK's
// input (its cycle reader over scripted libjack calls) and through the ALSA
// sequencer input itself, whose reader thread reads a scripted sequencer
// (alsa_sequencer_seams.h). Neither needs a server or a kernel sequencer.
#include "alsa_sequencer_seams.h"
#include "prepared_headers.h"

#include "platform/alsa/alsa_sequencer_input.h"
#include "platform/alsa/alsa_sequencer_service.h"
#include "platform/jack/jack_cycle_reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// --- what the callback got ------------------------------------------------------

// One word each: "data 90 3C 40" (the packed bytes, trailing zeros left
// out), "longdata F0 01 F7" and "longerror F0 01" (the bytes returned),
// "error", "lost" (messages the system dropped; the inputs know different
// counts), "sysexlost N", "gone", "missed".
class Log {
public:
    static void CALLBACK Callback(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
    {
        auto* log = reinterpret_cast<Log*>(instance);
        std::string word;
        switch (message) {
        case MIM_DATA: {
            word = "data";
            DWORD packed = static_cast<DWORD>(param1);
            do {
                word += " " + Hex(packed & 0xFF);
                packed >>= 8;
            } while (packed != 0);
            break;
        }
        case MIM_LONGDATA:
        case MIM_LONGERROR: {
            auto* header = reinterpret_cast<MIDIHDR*>(param1);
            word = message == MIM_LONGDATA ? "longdata" : "longerror";
            for (DWORD i = 0; i < header->dwBytesRecorded; ++i)
                word += " " + Hex(static_cast<unsigned char>(header->lpData[i]));
            log->returned_.push_back(header);
            break;
        }
        case MIM_ERROR:
            word = "error";
            break;
        case MIM_KEYTRACE_INPUTLOST:
            word = "lost";
            break;
        case MIM_KEYTRACE_SYSEXLOST:
            word = "sysexlost " + std::to_string(param1);
            break;
        case MIM_KEYTRACE_DEVICEGONE:
            word = "gone";
            break;
        case MIM_KEYTRACE_INPUTMISSED:
            word = "missed";
            break;
        default:
            word = "message " + std::to_string(message);
        }
        log->text_ += (log->text_.empty() ? "" : "; ") + word;
    }

    DWORD_PTR Instance() { return reinterpret_cast<DWORD_PTR>(this); }
    const std::string& Text() const { return text_; }
    // The oldest header handed back and not yet given back.
    MIDIHDR* TakeReturned()
    {
        if (returned_.empty())
            return nullptr;
        MIDIHDR* header = returned_.front();
        returned_.pop_front();
        return header;
    }

private:
    static std::string Hex(unsigned value)
    {
        char text[4];
        std::snprintf(text, sizeof text, "%02X", value);
        return text;
    }

    std::string text_;
    std::deque<MIDIHDR*> returned_;
};

// --- the table --------------------------------------------------------------------

enum class Do {
    Event,     // one event as the system hands it over
    Stop,      // midiInStop
    Start,     // midiInStart again
    Reset,     // midiInReset
    Loss,      // the system dropped input: JACK a cycle it can't trust, ALSA an overrun
    GiveBack,  // the application gives the oldest returned buffer back
};

struct Step {
    Do what;
    Bytes bytes;
};

Step E(std::initializer_list<int> values)
{
    Step step{Do::Event, {}};
    for (int value : values)
        step.bytes.push_back(static_cast<unsigned char>(value));
    return step;
}
const Step kStop{Do::Stop, {}};
const Step kStart{Do::Start, {}};
const Step kReset{Do::Reset, {}};
const Step kLoss{Do::Loss, {}};
const Step kGiveBack{Do::GiveBack, {}};

struct Case {
    const char* name;
    std::size_t buffers;
    std::size_t bufferSize;
    std::vector<Step> steps;
    const char* expected;
};

// 16 buffers (the window's number) and 17 short messages while the window
// gives none back.
Case SeventeenMessages()
{
    Case c{"seventeen messages, sixteen buffers", 16, 4096, {}, nullptr};
    for (int i = 0; i < 17; ++i)
        c.steps.push_back(E({0xF0, 0x7D, i, 0xF7}));
    c.steps.push_back(E({0x90, 0x3C, 0x40}));
    static std::string expected;
    expected.clear();
    for (int i = 0; i < 16; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "longdata F0 7D %02X F7; ", i);
        expected += line;
    }
    expected += "sysexlost 4; data 90 3C 40";
    c.expected = expected.c_str();
    return c;
}

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        // What has always held.
        {"a message in one event", 2, 8, {E({0xF0, 1, 2, 0xF7})}, "longdata F0 01 02 F7"},
        {"pieces and buffers", 3, 4, {E({0xF0, 1, 2}), E({3, 4, 5}), E({6, 0xF7})},
         "longdata F0 01 02 03; longdata 04 05 06 F7"},
        {"a status byte interrupts", 2, 8, {E({0xF0, 1, 2}), E({0x90, 0x3C, 0x40})},
         "longerror F0 01 02; data 90 3C 40"},
        {"a real-time byte does not", 2, 8, {E({0xF0, 1}), E({0xFA}), E({2, 0xF7})},
         "data FA; longdata F0 01 02 F7"},
        {"F0 interrupts", 2, 8, {E({0xF0, 1}), E({0xF0, 2, 0xF7})}, "longerror F0 01; longdata F0 02 F7"},
        {"data bytes with nothing under way", 2, 8, {E({1, 2})}, "error"},

        // A lone F7 (the last piece of a message of 257, 513 ... bytes) ends
        // the message under way; with none under way it is no message.
        {"a lone F7 ends the message", 2, 8, {E({0xF0, 1, 2}), E({0xF7}), E({0x90, 0x3C, 0x40})},
         "longdata F0 01 02 F7; data 90 3C 40"},
        {"a lone F7 fills the next buffer", 2, 4, {E({0xF0, 1, 2, 3}), E({0xF7})},
         "longdata F0 01 02 03; longdata F7"},
        {"a lone F7 with nothing under way", 2, 8, {E({0xF7}), E({0xF0, 1, 0xF7})}, "error; longdata F0 01 F7"},

        // No buffer free: the bytes that found none are counted, with the
        // rest of their message, and said when it ends.
        SeventeenMessages(),
        {"the rest of a message finds no buffer", 1, 4, {E({0xF0, 1, 2, 3, 4, 5, 0xF7}), E({0xF0, 6, 0xF7})},
         "longdata F0 01 02 03; sysexlost 3; sysexlost 3"},
        {"a buffer given back mid-message is not spliced in", 1, 4,
         {E({0xF0, 1, 2, 3, 4}), kGiveBack, E({5, 6}), E({0xF7}), E({0xF0, 7, 0xF7})},
         "longdata F0 01 02 03; sysexlost 4; longdata F0 07 F7"},
        {"counted until a status byte ends it", 1, 2, {E({0xF0, 1, 2}), E({3}), E({0x80, 0x3C, 0})},
         "longdata F0 01; sysexlost 2; data 80 3C"},

        // A loss ends the message under way: what comes after is none of it.
        {"a loss ends the message", 2, 8, {E({0xF0, 1, 2}), kLoss, E({3, 4, 0xF7}), E({0xF0, 5, 0xF7})},
         "longerror F0 01 02; lost; error; longdata F0 05 F7"},
        {"a loss during bytes that found no buffer", 1, 2, {E({0xF0, 1, 2}), kLoss, E({3, 0xF7})},
         "longdata F0 01; sysexlost 1; lost; error"},

        // Stop and Reset end the message under way, the filled buffer handed
        // back as winmm hands it.
        {"stop ends the message", 2, 8, {E({0xF0, 1, 2}), kStop, kStart, E({3, 4, 0xF7}), E({0xF0, 5, 0xF7})},
         "longdata F0 01 02; error; longdata F0 05 F7"},
        {"stop ends a lone F7's message", 2, 8, {E({0xF0, 1, 2}), kStop, kStart, E({0xF7})},
         "longdata F0 01 02; error"},
        {"stop says the bytes that found no buffer", 1, 2, {E({0xF0, 1, 2}), kStop, kStart, E({3, 0xF7})},
         "longdata F0 01; sysexlost 1; error"},
        {"reset ends the message", 2, 8, {E({0xF0, 1, 2}), kReset, kGiveBack, kStart, E({3, 4, 0xF7})},
         "longdata F0 01 02; longdata; error"},
    };
    return cases;
}

// --- JACK: the cycle reader, one event per cycle ----------------------------------

struct JackScript {
    jack_nframes_t start = 0;
    std::vector<Bytes> events;
};
JackScript g_jack;

jack_nframes_t JackLastFrameTime(const jack_client_t*)
{
    return g_jack.start;
}

// A server without times: the frame count alone places each cycle.
int JackCycleTimes(const jack_client_t*, jack_nframes_t*, jack_time_t*, jack_time_t*, float*)
{
    return -1;
}

void* JackPortBuffer(jack_port_t*, jack_nframes_t)
{
    return &g_jack;
}

std::uint32_t JackEventCount(void*)
{
    return static_cast<std::uint32_t>(g_jack.events.size());
}

int JackEventGet(jack_midi_event_t* event, void*, std::uint32_t index)
{
    if (index >= g_jack.events.size())
        return -1;
    event->time = 0;
    event->size = g_jack.events[index].size();
    event->buffer = g_jack.events[index].data();
    return 0;
}

JackCycleCalls ScriptedJackCalls()
{
    JackCycleCalls calls{};
    calls.lastFrameTime = &JackLastFrameTime;
    calls.cycleTimes = &JackCycleTimes;
    calls.portBuffer = &JackPortBuffer;
    calls.eventCount = &JackEventCount;
    calls.eventGet = &JackEventGet;
    return calls;
}

std::string RunOnJack(const Case& c)
{
    static const JackCycleCalls calls = ScriptedJackCalls();
    constexpr jack_nframes_t kFrames = 256;
    Log log;
    HeaderQueue queue;
    PreparedHeaders buffers(c.buffers, c.bufferSize);
    JackCycleReader reader(queue, &Log::Callback, nullptr, log.Instance(), calls);
    reader.Reserve(4096);
    for (std::size_t i = 0; i < buffers.size(); ++i)
        EXPECT_EQ(queue.Add(buffers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    g_jack = {};
    reader.Restart(0, 48000);
    auto cycle = [&](std::vector<Bytes> events, bool foreign) {
        g_jack.events = std::move(events);
        reader.Cycle(nullptr, nullptr, kFrames, foreign, false);
        g_jack.start += kFrames;
    };
    for (const Step& step : c.steps) {
        switch (step.what) {
        case Do::Event:
            cycle({step.bytes}, false);
            break;
        case Do::Loss:
            // A cycle another client may have mixed into: its event is lost.
            cycle({Bytes{5}}, true);
            break;
        case Do::Stop:
            reader.Flush(reader.StampAt(g_jack.start));  // what JackInput::Stop does
            break;
        case Do::Reset:
            // JackInput::Reset: its Stop, then every queued buffer back, empty.
            reader.Flush(reader.StampAt(g_jack.start));
            while (MIDIHDR* header = queue.Take()) {
                header->dwBytesRecorded = 0;
                header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
                queue.Returned();
                Log::Callback(nullptr, MIM_LONGDATA, log.Instance(), reinterpret_cast<DWORD_PTR>(header), 0);
            }
            break;
        case Do::Start:
            reader.Restart(g_jack.start, 48000);
            break;
        case Do::GiveBack:
            if (MIDIHDR* header = log.TakeReturned()) {
                EXPECT_EQ(queue.Add(header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
            }
            break;
        }
    }
    return log.Text();
}

// --- ALSA: the sequencer input, over the scripted sequencer -------------------------

std::string RunOnAlsa(const Case& c)
{
    Log log;
    PreparedHeaders buffers(c.buffers, c.bufferSize);
    AlsaSequencerInput input(alsa_seams::kClient, alsa_seams::kPort, nullptr, &Log::Callback, log.Instance());
    EXPECT_EQ(input.Connect(AlsaPortName(alsa_seams::kClientName, alsa_seams::kPortName)), MMSYSERR_NOERROR);
    for (std::size_t i = 0; i < buffers.size(); ++i)
        EXPECT_EQ(input.AddBuffer(buffers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(input.Start(), MMSYSERR_NOERROR);
    for (const Step& step : c.steps) {
        // Everything scripted is read before the input is stopped or given a
        // buffer: the order the table says.
        if (step.what != Do::Event && step.what != Do::Loss) {
            EXPECT_TRUE(alsa_seams::Drain());
        }
        switch (step.what) {
        case Do::Event:
            if (step.bytes[0] == 0xF0 || step.bytes[0] == 0xF7 || step.bytes[0] < 0x80)
                alsa_seams::Sysex(step.bytes);
            else
                alsa_seams::Short(step.bytes);
            break;
        case Do::Loss:
            alsa_seams::Overrun();
            break;
        case Do::Stop:
            EXPECT_EQ(input.Stop(), MMSYSERR_NOERROR);
            break;
        case Do::Reset:
            EXPECT_EQ(input.Reset(), MMSYSERR_NOERROR);
            break;
        case Do::Start:
            EXPECT_EQ(input.Start(), MMSYSERR_NOERROR);
            break;
        case Do::GiveBack:
            if (MIDIHDR* header = log.TakeReturned()) {
                EXPECT_EQ(input.AddBuffer(header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
            }
            break;
        }
    }
    EXPECT_TRUE(alsa_seams::Drain());
    const std::string text = log.Text();
    // The buffers back, so that the input closes; not part of the case.
    EXPECT_EQ(input.Reset(), MMSYSERR_NOERROR);
    EXPECT_EQ(input.Close(), MMSYSERR_NOERROR);
    return text;
}

class SysexRule : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SysexRule, OnJack)
{
    const Case& c = Cases()[GetParam()];
    EXPECT_EQ(RunOnJack(c), c.expected);
}

TEST_P(SysexRule, OnAlsa)
{
    const Case& c = Cases()[GetParam()];
    EXPECT_EQ(RunOnAlsa(c), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SysexRule, ::testing::Range<std::size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             for (const char* p = Cases()[info.param].name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
