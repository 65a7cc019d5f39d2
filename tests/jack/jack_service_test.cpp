// Our own JACK input through the platform driver, where it differs from any
// other driver: a server that dies and comes back again and again in one
// process, ports that go or come between a count and an open, other clients
// connecting to our port, and events that are no MIDI message.
#include "cycle_sender.h"
#include "delivery_log.h"
#include "jack_fixture.h"

#include "platform/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// What is connected to port, as jack_lsp -c reports it.
std::vector<std::string> ConnectionsOf(const std::string& port)
{
    std::vector<std::string> connections;
    bool inside = false;
    for (const std::string& line : CommandLines("jack_lsp -c 2>/dev/null")) {
        if (!line.empty() && line[0] != ' ')
            inside = line == port;
        else if (inside)
            connections.push_back(line.substr(line.find_first_not_of(' ')));
    }
    return connections;
}

class JackServiceTest : public ::testing::Test {
protected:
    void SetUp() override { TestServer().Start(); }

    MMRESULT Open(UINT device, HMIDIIN& handle, DeliveryLog& log)
    {
        return driver_->midiInOpen(&handle, device, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION);
    }

    std::unique_ptr<MidiInDriver> driver_ = CreatePlatformDriver();
};

// JACK2's libjack frees every client of a crashed server at the next client
// open in the process; the driver must have let go of them first (under the
// address sanitizer a use after that is fatal). PipeWire's keeps them, and
// tells only active ones that the server went. Each round leaves an input
// open across the crash and closes it only once the new server is listed.
TEST_F(JackServiceTest, SurvivesTenServerCrashesInOneProcess)
{
    DeliveryLog logs[10];
    HMIDIIN left = nullptr;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestServer().Start();
        const std::string client = "kt-crash-" + std::to_string(round);
        SenderProcess sender({"--name", client, "--interval", "5", "-"});
        const std::optional<UINT> device = WaitForDevice(*driver_, client + ":out");
        ASSERT_TRUE(device);
        if (left != nullptr) {
            // The input of the dead server's client: every call answers.
            EXPECT_EQ(driver_->midiInStart(left), MIDIERR_NODEVICE);
            EXPECT_EQ(driver_->midiInStop(left), MMSYSERR_NOERROR);
            EXPECT_EQ(driver_->midiInReset(left), MMSYSERR_NOERROR);
            EXPECT_EQ(driver_->midiInClose(left), MMSYSERR_NOERROR);
            left = nullptr;
        }
        HMIDIIN handle = nullptr;
        ASSERT_EQ(Open(*device, handle, logs[round]), MMSYSERR_NOERROR);
        ASSERT_EQ(driver_->midiInStart(handle), MMSYSERR_NOERROR);
        // Again until one arrives: on a loaded machine the server may miss the
        // cycle that carries it, and a cycle it misses carries nothing.
        bool arrived = false;
        for (int tries = 0; tries < 20 && !arrived; ++tries) {
            sender.Write("90 3C 64");
            arrived = logs[round].WaitForMessage(0x643C90, 500ms);
        }
        EXPECT_TRUE(arrived);
        left = handle;
        TestServer().Kill();
        sender.Wait(5s);
    }
    TestServer().Start();
    EXPECT_EQ(driver_->midiInClose(left), MMSYSERR_NOERROR);
}

TEST_F(JackServiceTest, APortGoneBetweenCountAndOpenOpensNothing)
{
    auto sender = std::make_unique<SenderProcess>(std::vector<std::string>{"--name", "kt-gone", "-"});
    const std::optional<UINT> device = WaitForDevice(*driver_, "kt-gone:out");
    ASSERT_TRUE(device);
    sender->Kill();
    // Watched through another driver, so that ours keeps the list it counted.
    auto watcher = CreatePlatformDriver();
    ASSERT_TRUE(WaitForNoDevice(*watcher, "kt-gone:out"));
    const std::size_t oursBefore = OurInputPorts().size();
    DeliveryLog log;
    HMIDIIN handle = nullptr;
    EXPECT_EQ(Open(*device, handle, log), MIDIERR_NODEVICE);
    EXPECT_EQ(OurInputPorts().size(), oursBefore);
}

TEST_F(JackServiceTest, APortGoneBeforeThePickedOneStillOpensThePickedOne)
{
    RunAgainAfterXruns([&] {
        auto first = std::make_unique<SenderProcess>(std::vector<std::string>{"--name", "kt-first", "-"});
        ASSERT_TRUE(WaitForDevice(*driver_, "kt-first:out"));
        SenderProcess second({"--name", "kt-second", "--interval", "5", "-"});
        const std::optional<UINT> device = WaitForDevice(*driver_, "kt-second:out");
        ASSERT_TRUE(device);
        first->Kill();
        auto watcher = CreatePlatformDriver();
        ASSERT_TRUE(WaitForNoDevice(*watcher, "kt-first:out"));

        DeliveryLog log;
        HMIDIIN handle = nullptr;
        ASSERT_EQ(Open(*device, handle, log), MMSYSERR_NOERROR);
        const ClosedAtEnd closer(*driver_, handle);
        ASSERT_EQ(driver_->midiInStart(handle), MMSYSERR_NOERROR);
        ASSERT_TRUE(AwaitLink(second, log));
        second.Write("90 3D 11");
        EXPECT_TRUE(log.WaitForMessage(0x113D90));
        EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_NOERROR);
    });
}

TEST_F(JackServiceTest, ConnectionsMadeByOthersAreUndone)
{
    RunAgainAfterXruns([&] {
        SenderProcess picked({"--name", "kt-picked", "--interval", "5", "-"});
        const std::optional<UINT> device = WaitForDevice(*driver_, "kt-picked:out");
        ASSERT_TRUE(device);
        DeliveryLog log;
        HMIDIIN handle = nullptr;
        ASSERT_EQ(Open(*device, handle, log), MMSYSERR_NOERROR);
        const ClosedAtEnd closer(*driver_, handle);
        ASSERT_EQ(driver_->midiInStart(handle), MMSYSERR_NOERROR);
        ASSERT_TRUE(AwaitLink(picked, log));
        const std::vector<std::string> ours = OurInputPorts();
        ASSERT_EQ(ours.size(), 1u);

        SenderProcess intruder({"--name", "kt-intruder", "--connect", ours[0], "--interval", "5", "-"});
        // It connects as soon as its port is there (or exits with 1); the
        // connection is then undone.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> ports = CommandLines("jack_lsp 2>/dev/null");
            if (std::find(ports.begin(), ports.end(), "kt-intruder:out") != ports.end())
                break;
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(300ms);
        const std::optional<int> intruderEnded = intruder.Wait(0ms);
        // Ended with 1: it could not connect, or its libjack took the undoing of
        // its connection, while its connect was still under way, for the
        // server's end (PipeWire's does).
        ASSERT_FALSE(intruderEnded) << "the intruder ended, exit status " << intruderEnded.value_or(-1);
        EXPECT_EQ(ConnectionsOf(ours[0]), std::vector<std::string>{"kt-picked:out"});

        intruder.Write("90 01 01");
        picked.Write("90 02 02");
        EXPECT_TRUE(log.WaitForMessage(0x020290));
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(HasMessage(log.Deliveries(), 0x010190));
        EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_NOERROR);
    });
}

// A source that goes away while open is reported once, after what it sent,
// and nothing is delivered afterwards: not even from a port that takes its
// name and is connected to ours (a port name can come back as another
// device). Either way of going: the port alone, or its whole client.
TEST_F(JackServiceTest, ASourceThatGoesAwayIsReportedOnceAndNothingFollows)
{
    constexpr DWORD_PTR kBefore = 0x403C90;
    constexpr DWORD_PTR kAfter = 0x403E90;
    for (const bool wholeClient : {false, true}) {
        SCOPED_TRACE(wholeClient ? "its client closes" : "its port is unregistered");
        const std::string name = wholeClient ? "kt-leaving-client" : "kt-leaving-port";
        auto source = std::make_unique<CycleSender>(name);
        ASSERT_TRUE(source->Open());
        const std::optional<UINT> device = WaitForDevice(*driver_, source->PortName());
        ASSERT_TRUE(device);
        DeliveryLog log;
        HMIDIIN handle = nullptr;
        ASSERT_EQ(Open(*device, handle, log), MMSYSERR_NOERROR);
        ASSERT_EQ(driver_->midiInStart(handle), MMSYSERR_NOERROR);
        source->Send(kBefore);
        ASSERT_TRUE(source->WaitCarried(10));
        ASSERT_TRUE(log.WaitFor(1));

        if (wholeClient)
            source->Close();
        else
            source->UnregisterPort();
        const auto countGone = [](const std::vector<Delivery>& deliveries) {
            return std::count_if(deliveries.begin(), deliveries.end(),
                                 [](const Delivery& d) { return d.message == MIM_KEYTRACE_DEVICEGONE; });
        };
        const auto goneCount = [&] { return countGone(log.Deliveries()); };
        log.WaitUntil([&](const std::vector<Delivery>& deliveries) { return countGone(deliveries) > 0; }, 5s);
        ASSERT_EQ(goneCount(), 1) << "the input never said that its source went away";

        if (wholeClient)
            source = std::make_unique<CycleSender>(name);
        ASSERT_TRUE(wholeClient ? source->Open() : source->RegisterPort());
        const std::vector<std::string> ours = OurInputPorts();
        ASSERT_EQ(ours.size(), 1u);
        ASSERT_TRUE(source->ConnectTo(ours[0]));
        source->Send(kAfter);
        ASSERT_TRUE(source->WaitCarried(20));
        EXPECT_EQ(driver_->midiInStop(handle), MMSYSERR_NOERROR);
        EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_NOERROR);

        const std::vector<Delivery> deliveries = log.Deliveries();
        const auto gone = std::find_if(deliveries.begin(), deliveries.end(),
                                       [](const Delivery& d) { return d.message == MIM_KEYTRACE_DEVICEGONE; });
        EXPECT_EQ(goneCount(), 1);
        EXPECT_TRUE(HasMessage({deliveries.begin(), gone}, kBefore));
        for (auto after = gone; after != deliveries.end(); ++after)
            EXPECT_NE(after->message, MIM_DATA) << "delivered after the source went away: " << after->param1;
    }
}

// A program may rename its port (a DAW track renamed): still the device we
// opened. Another port going away afterwards is not the source going, and the
// renamed port's connection to ours is not another client's.
TEST_F(JackServiceTest, ARenamedSourceIsStillTheSource)
{
    constexpr DWORD_PTR kBefore = 0x403C90;
    constexpr DWORD_PTR kAfter = 0x403E90;
    CycleSender source("kt-renamed");
    CycleSender bystander("kt-bystander");
    ASSERT_TRUE(source.Open());
    ASSERT_TRUE(bystander.Open());
    const std::optional<UINT> device = WaitForDevice(*driver_, source.PortName());
    ASSERT_TRUE(device);
    DeliveryLog log;
    HMIDIIN handle = nullptr;
    ASSERT_EQ(Open(*device, handle, log), MMSYSERR_NOERROR);
    const ClosedAtEnd closer(*driver_, handle);
    ASSERT_EQ(driver_->midiInStart(handle), MMSYSERR_NOERROR);
    source.Send(kBefore);
    ASSERT_TRUE(source.WaitCarried(10));
    ASSERT_TRUE(log.WaitForMessage(kBefore));

    ASSERT_TRUE(source.RenamePort("renamed"));
    bystander.UnregisterPort();
    // The guard's look at a connection comes 100 ms after it is told of one.
    std::this_thread::sleep_for(300ms);
    const std::vector<std::string> ours = OurInputPorts();
    ASSERT_EQ(ours.size(), 1u);
    // (PipeWire 0.3's libjack shows other clients the port's old name.)
    const std::vector<std::string> connections = ConnectionsOf(ours[0]);
    EXPECT_TRUE(connections == std::vector<std::string>{"kt-renamed:renamed"} ||
                connections == std::vector<std::string>{"kt-renamed:out"})
        << ::testing::PrintToString(connections);
    // Stopped and started again: it can be, its device is there.
    EXPECT_EQ(driver_->midiInStop(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_->midiInStart(handle), MMSYSERR_NOERROR);
    source.Send(kAfter);
    ASSERT_TRUE(source.WaitCarried(20));
    EXPECT_TRUE(log.WaitForMessage(kAfter));
    for (const Delivery& delivery : log.Deliveries())
        EXPECT_NE(delivery.message, MIM_KEYTRACE_DEVICEGONE) << "the renamed source was taken for gone";
}

// JACK hands over events, not a byte stream: an event has no running status
// to lean on, so one that begins with a data byte outside a system-exclusive
// message (also after one has ended) is no message, and winmm reports such
// input as an error; the messages around it still arrive as they were sent.
TEST_F(JackServiceTest, AnEventStartingWithADataByteIsAnError)
{
    struct Sent {
        const char* line;
        UINT message;  // 0: nothing comes of it
        DWORD_PTR packed;
    };
    const Sent sent[] = {
        {"90 3C 64", MIM_DATA, 0x643C90},
        {"3C 64", MIM_ERROR, 0x643C},
        {"05", MIM_ERROR, 0x05},
        {"7F 7F 7F", MIM_ERROR, 0x7F7F7F},
        {"sysex:5", MIM_KEYTRACE_SYSEXLOST, 5},  // no header is queued: its bytes are counted
        {"01 02", MIM_ERROR, 0x0201},
        {"80 3C 40", MIM_DATA, 0x403C80},
    };
    // The errors are the events without a status. Where the server drops
    // those, nothing comes of them; the rest still arrives, in order.
    const bool dropped = ServerDropsEventsWithoutStatus();
    std::vector<std::pair<UINT, DWORD_PTR>> expected;
    for (const Sent& one : sent) {
        if (one.message != 0 && !(dropped && one.message == MIM_ERROR))
            expected.emplace_back(one.message, one.packed);
    }

    int run = 0;
    RunAgainAfterXruns([&] {
        const std::string client = "kt-stray-" + std::to_string(++run);
        SenderProcess sender({"--name", client, "--interval", "5", "-"});
        const std::optional<UINT> device = WaitForDevice(*driver_, client + ":out");
        ASSERT_TRUE(device);
        DeliveryLog log;
        HMIDIIN handle = nullptr;
        ASSERT_EQ(Open(*device, handle, log), MMSYSERR_NOERROR);
        const ClosedAtEnd closer(*driver_, handle);
        ASSERT_EQ(driver_->midiInStart(handle), MMSYSERR_NOERROR);
        ASSERT_TRUE(AwaitLink(sender, log));
        for (const Sent& one : sent)
            sender.Write(one.line);
        log.WaitFor(expected.size());
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_NOERROR);
        std::vector<std::pair<UINT, DWORD_PTR>> delivered;
        for (const Delivery& delivery : log.Deliveries())
            delivered.emplace_back(delivery.message, delivery.param1);
        EXPECT_EQ(delivered, expected);
    });
}

}  // namespace

namespace {

// Alive and not a zombie.
bool Running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    const std::size_t end = text.rfind(") ");
    return end != std::string::npos && text.compare(end + 2, 1, "Z") != 0;
}

std::string OpenFile(pid_t pid, int fd)
{
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ignored)
        .string();
}

}  // namespace

// A sender stuck for good (as in a libjack that hangs in jack_client_close
// after its server went) must end with the test that started it
// and never hold the test's output: ctest waits for the end of that output,
// and a passed test then times out.
TEST_F(JackServiceTest, AStuckSenderEndsWithItsTestAndHoldsNoneOfItsOutput)
{
    pid_t stuck = 0;
    {
        SenderProcess sender({"--name", "kt-stuck", "--stuck-at-exit", "-"});
        ASSERT_TRUE(WaitForDevice(*driver_, "kt-stuck:out"));
        // The sender is the one process of the group besides `timeout`.
        for (const std::string& line : CommandLines("pgrep -g " + std::to_string(sender.Group()))) {
            if (std::stoi(line) != sender.Group())
                stuck = std::stoi(line);
        }
        ASSERT_NE(stuck, 0);
        for (int fd : {STDOUT_FILENO, STDERR_FILENO})
            EXPECT_NE(OpenFile(stuck, fd), OpenFile(getpid(), fd)) << "the sender writes to the test's own fd " << fd;
        sender.CloseInput();  // the end of its messages: it gets stuck
    }
    // A process killed a moment ago may still be on its way out.
    for (int waited = 0; waited < 100 && Running(stuck); ++waited)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Running(stuck)) << "the stuck sender outlived its test";
    if (Running(stuck))
        kill(stuck, SIGKILL);
}
