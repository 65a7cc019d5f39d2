// The input component on a driver over a private JACK server (test_driver.h): what a
// keyboard sends reaches the application as it should, filtered and in order.
#include "jack_fixture.h"

#include "midi/midi_input.h"
#include "test_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace {

using namespace std::chrono_literals;

struct Received {
    std::uint8_t status;
    std::uint8_t data1;
    std::uint8_t data2;
    std::uint32_t timeStamp;
    std::vector<std::uint8_t> sysex;
    // A loss report in the stream: the device went away.
    bool deviceGone = false;
};

std::string Describe(const std::vector<Received>& events)
{
    std::ostringstream text;
    for (const Received& event : events) {
        text << std::hex << int(event.status) << ' ' << int(event.data1) << ' ' << int(event.data2);
        if (!event.sysex.empty())
            text << std::dec << " (" << event.sysex.size() << " bytes)";
        if (event.deviceGone)
            text << " (device gone)";
        text << std::dec << " @" << event.timeStamp << '\n';
    }
    return text.str();
}

// The block keytrace_midi_sender makes of sysex:size.
std::vector<std::uint8_t> SenderSysex(std::size_t size)
{
    std::vector<std::uint8_t> block(size);
    block.front() = 0xF0;
    for (std::size_t i = 1; i + 1 < size; ++i)
        block[i] = static_cast<std::uint8_t>((i - 1) % 0x80);
    block.back() = 0xF7;
    return block;
}

// One run from scratch: a component on a fresh driver opens the sender's port
// and collects what it delivers until the sender is done.
std::vector<Received> ReceiveFromSender(const std::string& client, const std::vector<std::string>& lines,
                                        std::size_t expected)
{
    std::vector<Received> events;
    SenderProcess sender({"--name", client, "--interval", "15", "-"});
    auto driver = MakeTestDriver();
    if (!WaitForDevice(*driver, client + ":out")) {
        ADD_FAILURE() << "no device " << client << ":out";
        return events;
    }
    TMidiInput input(std::move(driver));
    input.SetProductName(client + ":out");
    input.OnMidiInput = [&](TMidiInput& sender) {
        while (std::unique_ptr<TMyMidiEvent> event = sender.TakeEvent()) {
            Received received{event->StatusByte, event->FirstData, event->SecondData, event->TimeStamp, {},
                              event->Loss && event->Loss->deviceGone};
            if (event->SysexBytes)
                received.sysex.assign(event->SysexBytes.get(), event->SysexBytes.get() + event->SysexSize);
            events.push_back(std::move(received));
        }
    };
    input.Open();
    EXPECT_EQ(input.State(), isOpen) << "Error " << input.Error();
    input.Start();

    // The link may not carry data yet (see AwaitLink): a probe, again until
    // one arrives. Probes precede the lines, so everything up to the last
    // probe is the probes' own.
    const auto isProbe = [](const Received& event) {
        return static_cast<DWORD_PTR>(event.status | event.data1 << 8 | event.data2 << 16) == kLinkProbePacked;
    };
    for (int tries = 0; tries < 50 && std::none_of(events.begin(), events.end(), isProbe); ++tries) {
        sender.Write(kLinkProbe);
        for (int waits = 0; waits < 5 && std::none_of(events.begin(), events.end(), isProbe); ++waits) {
            if (input.NotifyWindow().WaitPending(20))
                input.NotifyWindow().DispatchPending();
        }
    }
    if (std::none_of(events.begin(), events.end(), isProbe)) {
        ADD_FAILURE() << "no probe arrived";
        return events;
    }
    for (const std::string& line : lines)
        sender.Write(line);
    sender.CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && (events.size() < expected || !sender.Wait(0ms))) {
        if (input.NotifyWindow().WaitPending(20))
            input.NotifyWindow().DispatchPending();
    }
    EXPECT_EQ(sender.Wait(0ms), 0);
    // Whatever else comes must come now: the last message has been delivered.
    while (input.NotifyWindow().WaitPending(100))
        input.NotifyWindow().DispatchPending();
    input.Stop();
    input.Close();
    const auto lastProbe = std::find_if(events.rbegin(), events.rend(), isProbe);
    events.erase(events.begin(), lastProbe.base());
    return events;
}

TEST(JackComponent, DeliversNotesAndSysexInOrderWithoutSensingOrClock)
{
    // Three headers' worth; PipeWire 1.2 and later lose a single event over
    // about 6 KB, with the rest of its cycle, between any two clients: two
    // headers' worth there.
    const std::size_t blockSize = ServerDropsEventsWithoutStatus() ? 6000 : 10000;
    const std::vector<std::string> lines = {
        "90 3C 64", "FE", "F8", "80 3C 40", "sysex:" + std::to_string(blockSize), "FE", "90 3E 64", "F8", "F8",
        "80 3E 40",
    };
    const std::vector<std::uint8_t> block = SenderSysex(blockSize);
    std::vector<Received> expected = {
        {0x90, 0x3C, 0x64, 0, {}},
        {0x80, 0x3C, 0x40, 0, {}},
    };
    for (std::size_t at = 0; at < block.size(); at += 4096) {
        const auto begin = block.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end = block.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4096, block.size()));
        expected.push_back({0xF0, 0, 0, 0, {begin, end}});
    }
    expected.push_back({0x90, 0x3E, 0x64, 0, {}});
    expected.push_back({0x80, 0x3E, 0x40, 0, {}});
    // The sender ends when it has sent everything, and its port with it:
    // said last, after everything it sent.
    if (kTestDriverReportsDeviceGone)
        expected.push_back({0, 0, 0, 0, {}, true});

    // A cycle the server missed (it runs without realtime priority) loses that
    // cycle's MIDI for every client: then the run is repeated from scratch.
    // Only JACK2's log counts them; on PipeWire a miss fails the run.
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        TestServer().Stop();
        TestServer().Start();
        const int xrunsBefore = TestServer().Xruns();
        const std::vector<Received> events =
            ReceiveFromSender("kt-component-" + std::to_string(attempt), lines, expected.size());
        const bool missed = TestServer().Xruns() > xrunsBefore;
        // (A cycle after a missed one may be reported as lost in place of
        // its messages.)
        const bool whole = events.size() == expected.size() &&
                           std::none_of(events.begin(), events.end(), [](const Received& event) {
                               return event.status == 0 && !event.deviceGone;
                           });
        if (!whole && missed && attempt < kAttempts) {
            std::cerr << "xrun during attempt " << attempt << ", running again\n";
            continue;
        }
        ASSERT_EQ(events.size(), expected.size()) << Describe(events);
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].status, expected[i].status) << i;
            EXPECT_EQ(events[i].data1, expected[i].data1) << i;
            EXPECT_EQ(events[i].data2, expected[i].data2) << i;
            EXPECT_EQ(events[i].sysex.size(), expected[i].sysex.size()) << i;
            EXPECT_TRUE(events[i].sysex == expected[i].sysex) << "sysex bytes of event " << i;
            EXPECT_EQ(events[i].deviceGone, expected[i].deviceGone) << i;
            if (i > 0 && !events[i].deviceGone) {  // a loss report carries no time
                EXPECT_GE(events[i].timeStamp, events[i - 1].timeStamp) << Describe(events);
            }
        }
        return;
    }
}

}  // namespace
