// A driver over a private JACK server (test_driver.h), without the input component:
// the device list, winmm's delivery promises and its error codes.
#include "delivery_log.h"
#include "jack_fixture.h"

#include "test_driver.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string PortOf(const std::string& client)
{
    return client + ":out";
}

MIDIHDR MakeHeader(std::vector<char>& data)
{
    MIDIHDR header{};
    header.lpData = data.data();
    header.dwBufferLength = static_cast<DWORD>(data.size());
    return header;
}

class JackDriverTest : public ::testing::Test {
protected:
    void SetUp() override { TestServer().Start(); }

    // Starts a sender reading stdin, waits for its port and opens it. Starts
    // afresh: what an earlier run of the test left is gone first.
    HMIDIIN OpenSender(const std::string& client, const std::vector<std::string>& pace = {"--interval", "10"})
    {
        sender_.reset();
        log_.Clear();
        std::vector<std::string> args = {"--name", client};
        args.insert(args.end(), pace.begin(), pace.end());
        args.push_back("-");
        sender_ = std::make_unique<SenderProcess>(args);
        const std::optional<UINT> device = WaitForDevice(driver_, PortOf(client));
        if (!device) {
            ADD_FAILURE() << "no device " << PortOf(client);
            return nullptr;
        }
        HMIDIIN handle = nullptr;
        EXPECT_EQ(driver_.midiInOpen(&handle, *device, &DeliveryLog::Callback, log_.Instance(), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        return handle;
    }

    std::unique_ptr<MidiInDriver> ownDriver_ = MakeTestDriver();
    MidiInDriver& driver_ = *ownDriver_;
    DeliveryLog log_;
    std::unique_ptr<SenderProcess> sender_;
};

// A plain JACK client of this process with one MIDI input, counting the
// events its cycles find there.
class Listener {
public:
    explicit Listener(const std::string& name)
    {
        client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
        if (client_ == nullptr)
            return;
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (port_ == nullptr || jack_set_process_callback(client_, &Listener::Process, this) != 0 ||
            jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~Listener()
    {
        if (client_ != nullptr)
            jack_client_close(client_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Open() const noexcept { return client_ != nullptr; }
    int Events() const noexcept { return events_.load(); }
    int Cycles() const noexcept { return cycles_.load(); }

private:
    static int Process(jack_nframes_t frames, void* self)
    {
        auto* listener = static_cast<Listener*>(self);
        void* buffer = jack_port_get_buffer(listener->port_, frames);
        listener->events_ += static_cast<int>(jack_midi_get_event_count(buffer));
        ++listener->cycles_;
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::atomic<int> events_{0};
    std::atomic<int> cycles_{0};
};

// --- the server itself -------------------------------------------------------------------

// What every delivery test stands on, without our input in the way: the
// server runs its clients' cycles and a link made with jack_connect carries
// MIDI. On PipeWire, which runs here without a session manager, that is its
// dummy driver's work: a configuration without one fails here first.
TEST_F(JackDriverTest, TheServerRunsCyclesAndALinkCarriesMidi)
{
    Listener listener("kt-listener");
    ASSERT_TRUE(listener.Open());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (listener.Cycles() < 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(listener.Cycles(), 10) << "the server runs no cycles for its clients";

    // PipeWire shows a link as connected a while before it carries (1.4 for
    // longer than 0.3 on a loaded machine): the note goes again until one
    // arrives.
    SenderProcess sender({"--name", "kt-linked", "--connect", "kt-listener:in", "--wait-connected", "-"});
    const auto arrival = std::chrono::steady_clock::now() + 5s;
    while (listener.Events() < 1 && std::chrono::steady_clock::now() < arrival) {
        sender.Write("90 3C 64");
        for (int waits = 0; waits < 10 && listener.Events() < 1; ++waits)
            std::this_thread::sleep_for(10ms);
    }
    sender.CloseInput();
    EXPECT_EQ(sender.Wait(), 0);
    EXPECT_GE(listener.Events(), 1) << "no note came over the link";
}

// --- the device list ------------------------------------------------------------------

TEST_F(JackDriverTest, ListsEveryPortByItsWholeName)
{
    // A blank and a non-ASCII letter: the names must come through whole, in UTF-8.
    const std::string first = "kt list one";
    const std::string second = "kt-list-zw\xC3\xB6lf";
    SenderProcess one({"--name", first, "-"});
    SenderProcess two({"--name", second, "-"});
    ASSERT_TRUE(WaitForDevice(driver_, PortOf(first)));
    ASSERT_TRUE(WaitForDevice(driver_, PortOf(second)));

    const std::vector<std::string> names = DeviceNames(driver_);
    EXPECT_EQ(std::count(names.begin(), names.end(), PortOf(first)), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), PortOf(second)), 1);
    MidiInCaps caps;
    EXPECT_EQ(driver_.midiInGetDevCaps(names.size(), caps), MMSYSERR_BADDEVICEID);
}

// How a server's end reaches its clients is libjack's own: JACK2 tells every
// client, PipeWire only active ones, and neither gives an unanswered client an
// error (PipeWire's keeps listing the dead server's ports).
TEST_F(JackDriverTest, FindsAServerThatWentAwayAndCameBack)
{
    const std::string client = "kt-comeback";
    {
        SenderProcess sender({"--name", client, "-"});
        ASSERT_TRUE(WaitForDevice(driver_, PortOf(client)));
        TestServer().Stop();
        EXPECT_TRUE(WaitForNoDevice(driver_, PortOf(client)));
        sender.Wait(5s);
    }
    TestServer().Start();
    // The same driver, a fresh count: the new server's ports are there, and a
    // port of it can be opened and delivers.
    RunAgainAfterXruns([&] {
        HMIDIIN handle = OpenSender(client);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(driver_.midiInStart(handle), MMSYSERR_NOERROR);
        // PipeWire's link may not carry yet: a note sent now can go nowhere.
        ASSERT_TRUE(AwaitLink(*sender_, log_));
        sender_->Write("90 3C 64");
        EXPECT_TRUE(log_.WaitForMessage(0x643C90));
        EXPECT_EQ(driver_.midiInClose(handle), MMSYSERR_NOERROR);
    });
}

TEST_F(JackDriverTest, APortThatVanishesWhileOpenLeavesCallsWorking)
{
    HMIDIIN handle = OpenSender("kt-vanish");
    ASSERT_NE(handle, nullptr);
    std::vector<char> data(64);
    MIDIHDR header = MakeHeader(data);
    ASSERT_EQ(driver_.midiInPrepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(driver_.midiInAddBuffer(handle, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(driver_.midiInStart(handle), MMSYSERR_NOERROR);

    sender_->Kill();
    ASSERT_TRUE(WaitForNoDevice(driver_, PortOf("kt-vanish")));
    EXPECT_EQ(driver_.midiInStop(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_.midiInStart(handle), MIDIERR_NODEVICE);
    EXPECT_EQ(driver_.midiInReset(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_.midiInUnprepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_.midiInClose(handle), MMSYSERR_NOERROR);
}

TEST_F(JackDriverTest, AServerThatVanishesWhileOpenLeavesCallsWorking)
{
    HMIDIIN handle = OpenSender("kt-server-vanish");
    ASSERT_NE(handle, nullptr);
    std::vector<char> data(64);
    MIDIHDR header = MakeHeader(data);
    ASSERT_EQ(driver_.midiInPrepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(driver_.midiInAddBuffer(handle, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(driver_.midiInStart(handle), MMSYSERR_NOERROR);

    TestServer().Stop();
    // A started input says that its device went with the server, once
    // (RtMidi says nothing of it).
    const auto goneCount = [](const std::vector<Delivery>& deliveries) {
        return std::count_if(deliveries.begin(), deliveries.end(),
                             [](const Delivery& d) { return d.message == MIM_KEYTRACE_DEVICEGONE; });
    };
    if (kTestDriverReportsDeviceGone) {
        EXPECT_TRUE(log_.WaitUntil([&](const auto& deliveries) { return goneCount(deliveries) > 0; }, 5s))
            << "nothing said the device went: " << ::testing::PrintToString(log_.Deliveries());
    }
    sender_->Wait(5s);
    EXPECT_EQ(goneCount(log_.Deliveries()), kTestDriverReportsDeviceGone ? 1 : 0);
    EXPECT_EQ(driver_.midiInStop(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_.midiInStart(handle), MIDIERR_NODEVICE);
    EXPECT_EQ(driver_.midiInReset(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_.midiInUnprepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_.midiInClose(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_.midiInGetNumDevs(), 0u);
}

// --- delivery ---------------------------------------------------------------------------

TEST_F(JackDriverTest, DeliversOnlyBetweenStartAndStopPackedAndStamped)
{
    RunAgainAfterXruns([&] {
        HMIDIIN handle = OpenSender("kt-gate");
        ASSERT_NE(handle, nullptr);
        const ClosedAtEnd closer(driver_, handle);
        // Started once until the link carries (PipeWire's may not at once), so
        // that what is sent while stopped would surely arrive if let through.
        ASSERT_EQ(driver_.midiInStart(handle), MMSYSERR_NOERROR);
        ASSERT_TRUE(AwaitLink(*sender_, log_));
        ASSERT_EQ(driver_.midiInStop(handle), MMSYSERR_NOERROR);
        log_.Clear();
        sender_->Write("90 01 01");
        // Long enough for the sender to read, send and the server to pass it on.
        std::this_thread::sleep_for(300ms);

        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(driver_.midiInStart(handle), MMSYSERR_NOERROR);
        // Three-, two- and one-byte messages, packed low byte first.
        sender_->Write("90 3C 64");
        sender_->Write("C0 05");
        sender_->Write("FA");
        ASSERT_TRUE(log_.WaitFor(3));
        const auto received = std::chrono::steady_clock::now();
        ASSERT_EQ(driver_.midiInStop(handle), MMSYSERR_NOERROR);

        sender_->Write("80 02 02");
        sender_->CloseInput();
        EXPECT_EQ(sender_->Wait(), 0);
        std::this_thread::sleep_for(100ms);

        const std::vector<Delivery> deliveries = log_.Deliveries();
        ASSERT_EQ(deliveries.size(), 3u) << ::testing::PrintToString(deliveries) << "\nserver log:\n"
                                         << TestServer().LogText();
        const DWORD_PTR expected[] = {0x643C90, 0x05C0, 0xFA};
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(received - started).count();
        DWORD_PTR previous = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(deliveries[i].handle, handle);
            EXPECT_EQ(deliveries[i].message, MIM_DATA);
            EXPECT_EQ(deliveries[i].param1, expected[i]);
            EXPECT_GE(deliveries[i].param2, previous);
            EXPECT_LE(deliveries[i].param2, static_cast<DWORD_PTR>(bound));
            previous = deliveries[i].param2;
        }
        EXPECT_EQ(driver_.midiInClose(handle), MMSYSERR_NOERROR);
    });
}

TEST_F(JackDriverTest, SysexFillsQueuedHeadersInOrderAndCountsWhatFindsNone)
{
    RunAgainAfterXruns([&] {
        HMIDIIN handle = OpenSender("kt-sysex");
        ASSERT_NE(handle, nullptr);
        std::vector<char> data[3] = {std::vector<char>(8), std::vector<char>(8), std::vector<char>(8)};
        MIDIHDR headers[3] = {MakeHeader(data[0]), MakeHeader(data[1]), MakeHeader(data[2])};
        // After the headers: it may hand them back.
        const ClosedAtEnd closer(driver_, handle);
        for (MIDIHDR& header : headers)
            ASSERT_EQ(driver_.midiInPrepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
        ASSERT_EQ(driver_.midiInAddBuffer(handle, &headers[0], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(driver_.midiInAddBuffer(handle, &headers[1], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(driver_.midiInStart(handle), MMSYSERR_NOERROR);
        ASSERT_TRUE(AwaitLink(*sender_, log_));

        sender_->Write("sysex:20");  // 8 + 8 fill both headers; the last 4 find none
        sender_->Write("sysex:5");   // finds none at all
        sender_->Write("90 3C 64");
        ASSERT_TRUE(log_.WaitFor(5));
        ASSERT_EQ(driver_.midiInAddBuffer(handle, &headers[2], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        sender_->Write("sysex:5");
        ASSERT_TRUE(log_.WaitFor(6));

        const std::vector<Delivery> deliveries = log_.Deliveries();
        ASSERT_EQ(deliveries.size(), 6u);
        const std::vector<std::uint8_t> first = {0xF0, 0, 1, 2, 3, 4, 5, 6};
        const std::vector<std::uint8_t> second = {7, 8, 9, 10, 11, 12, 13, 14};
        const std::vector<std::uint8_t> last = {0xF0, 0, 1, 2, 0xF7};
        EXPECT_EQ(deliveries[0].message, MIM_LONGDATA);
        EXPECT_EQ(deliveries[0].header, &headers[0]);
        EXPECT_EQ(deliveries[0].bytes, first);
        EXPECT_EQ(deliveries[1].message, MIM_LONGDATA);
        EXPECT_EQ(deliveries[1].header, &headers[1]);
        EXPECT_EQ(deliveries[1].bytes, second);
        // Each message's bytes that found no header are said, once it ended.
        EXPECT_EQ(deliveries[2].message, MIM_KEYTRACE_SYSEXLOST);
        EXPECT_EQ(deliveries[2].param1, 4u);
        EXPECT_EQ(deliveries[3].message, MIM_KEYTRACE_SYSEXLOST);
        EXPECT_EQ(deliveries[3].param1, 5u);
        EXPECT_EQ(deliveries[4].message, MIM_DATA);
        EXPECT_EQ(deliveries[5].header, &headers[2]);
        EXPECT_EQ(deliveries[5].bytes, last);
        for (const Delivery& delivery : {deliveries[0], deliveries[1], deliveries[5]})
            EXPECT_EQ(delivery.flags, MHDR_PREPARED | MHDR_DONE);
        for (MIDIHDR& header : headers)
            EXPECT_EQ(driver_.midiInUnprepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
        EXPECT_EQ(driver_.midiInClose(handle), MMSYSERR_NOERROR);
    });
}

#ifndef KEYTRACE_TEST_RTMIDI
// RtMidi hands over only messages that ended; our input has the piece, and
// Stop ends its message: what follows Start continues nothing.
TEST_F(JackDriverTest, StopEndsTheMessageUnderWay)
{
    RunAgainAfterXruns([&] {
        HMIDIIN handle = OpenSender("kt-stop-sysex");
        ASSERT_NE(handle, nullptr);
        std::vector<char> data[2] = {std::vector<char>(16), std::vector<char>(16)};
        MIDIHDR headers[2] = {MakeHeader(data[0]), MakeHeader(data[1])};
        // After the headers: it may hand them back.
        const ClosedAtEnd closer(driver_, handle);
        for (MIDIHDR& header : headers) {
            ASSERT_EQ(driver_.midiInPrepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
            ASSERT_EQ(driver_.midiInAddBuffer(handle, &header, sizeof header), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(driver_.midiInStart(handle), MMSYSERR_NOERROR);
        ASSERT_TRUE(AwaitLink(*sender_, log_));
        log_.Clear();
        sender_->Write("F0 01 02");
        sender_->Write("FA");  // a real-time message leaves the block open; once it is in, so is the block
        ASSERT_TRUE(log_.WaitForMessage(0xFA));
        ASSERT_EQ(driver_.midiInStop(handle), MMSYSERR_NOERROR);
        ASSERT_EQ(driver_.midiInStart(handle), MMSYSERR_NOERROR);
        sender_->Write("03 04 F7");
        sender_->Write("90 3C 64");
        ASSERT_TRUE(log_.WaitForMessage(0x643C90));

        // The continuation is no part of a message once Stop ended it: an
        // error, where the server hands such an event on at all.
        const std::vector<Delivery> deliveries = log_.Deliveries();
        const bool continuationDropped = ServerDropsEventsWithoutStatus();
        ASSERT_EQ(deliveries.size(), continuationDropped ? 3u : 4u);
        EXPECT_EQ(deliveries[1].message, MIM_LONGDATA);
        EXPECT_EQ(deliveries[1].bytes, (std::vector<std::uint8_t>{0xF0, 1, 2}));
        if (!continuationDropped) {
            EXPECT_EQ(deliveries[2].message, MIM_ERROR);
        }
        EXPECT_EQ(deliveries.back().message, MIM_DATA);
        EXPECT_EQ(driver_.midiInReset(handle), MMSYSERR_NOERROR);
        for (MIDIHDR& header : headers)
            EXPECT_EQ(driver_.midiInUnprepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
        EXPECT_EQ(driver_.midiInClose(handle), MMSYSERR_NOERROR);
    });
}
#endif

TEST_F(JackDriverTest, ResetReturnsEveryQueuedHeaderEmptyInOrder)
{
    RunAgainAfterXruns([&] {
        HMIDIIN handle = OpenSender("kt-reset");
        ASSERT_NE(handle, nullptr);
        std::vector<char> data[3] = {std::vector<char>(16), std::vector<char>(16), std::vector<char>(16)};
        MIDIHDR headers[3] = {MakeHeader(data[0]), MakeHeader(data[1]), MakeHeader(data[2])};
        // After the headers: it may hand them back.
        const ClosedAtEnd closer(driver_, handle);
        for (MIDIHDR& header : headers) {
            ASSERT_EQ(driver_.midiInPrepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
            ASSERT_EQ(driver_.midiInAddBuffer(handle, &header, sizeof header), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(driver_.midiInStart(handle), MMSYSERR_NOERROR);
        // The link carries, so that the note sent after Reset below would arrive
        // if Reset had not stopped the input.
        ASSERT_TRUE(AwaitLink(*sender_, log_));
        EXPECT_EQ(driver_.midiInClose(handle), MIDIERR_STILLPLAYING);
        EXPECT_EQ(driver_.midiInUnprepareHeader(handle, &headers[1], sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);

        ASSERT_EQ(driver_.midiInReset(handle), MMSYSERR_NOERROR);
        const std::vector<Delivery> deliveries = log_.Deliveries();
        ASSERT_EQ(deliveries.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(deliveries[i].message, MIM_LONGDATA);
            EXPECT_EQ(deliveries[i].header, &headers[i]);
            EXPECT_EQ(deliveries[i].bytesRecorded, 0u);
            EXPECT_EQ(deliveries[i].flags, MHDR_PREPARED | MHDR_DONE);
        }
        // Reset stopped the input too.
        sender_->Write("90 3C 64");
        sender_->CloseInput();
        sender_->Wait();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(log_.Deliveries().size(), 3u);
        for (MIDIHDR& header : headers)
            EXPECT_EQ(driver_.midiInUnprepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
        EXPECT_EQ(driver_.midiInClose(handle), MMSYSERR_NOERROR);
    });
}

// --- the server's clock --------------------------------------------------------------

// What a player or a DAW asking for another latency does on a desktop: JACK2
// takes a new buffer size, PipeWire a forced quantum (0 lets it go).
void SetPeriod(jack_nframes_t frames)
{
    const std::string command = TestServer().PipeWire()
                                    ? "pw-metadata -n settings 0 clock.force-quantum " + std::to_string(frames)
                                    : "jack_bufsize " + std::to_string(frames == 0 ? 256 : frames);
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A second dummy driver of higher priority for as long as the command runs:
// PipeWire moves the running nodes to it, and back when it goes. Each driver
// keeps its own frame count.
void VisitAnotherDriver()
{
    const int status = std::system(
        "timeout 1 pw-cli -m create-node spa-node-factory factory.name=support.node.driver node.name=kt-driver "
        "priority.driver=30000 clock.name=clock.system.monotonic >/dev/null 2>&1 </dev/null");
    // Ended by timeout, as meant.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 124) << "pw-cli gave " << status;
}

// While nothing is sent the server changes its period, and PipeWire moves our
// input to another driver and back: no line for any of it, and the notes sent
// afterwards all come, once each, in order. But PipeWire 0.3's libjack runs
// no process callback of ours in the cycle its quantum changes in (it waits
// for its own thread to tell us the new size first): the graph ran that
// cycle without us, and what a source outside JACK (the ALSA bridge) sent in
// it never reaches us. That cycle is said as missed, once a change, and
// nothing else.
TEST_F(JackDriverTest, PeriodChangesAndDriverMovesLoseNothingAndAreNoEvent)
{
    RunAgainAfterXruns([&] {
        HMIDIIN handle = OpenSender("kt-period", {"--rate", "4000"});
        ASSERT_NE(handle, nullptr);
        const ClosedAtEnd closer(driver_, handle);
        ASSERT_EQ(driver_.midiInStart(handle), MMSYSERR_NOERROR);
        ASSERT_TRUE(AwaitLink(*sender_, log_));
        const std::size_t missedAtMost = TestServer().PipeWire() ? 1 : 0;
        for (const jack_nframes_t frames : {512u, 256u, 1024u}) {
            SetPeriod(frames);
            // Long enough for cycles at the new period to run.
            std::this_thread::sleep_for(300ms);
            const std::vector<Delivery> notices = log_.Deliveries();
            EXPECT_LE(notices.size(), missedAtMost) << "period " << frames << ": " << ::testing::PrintToString(notices);
            for (const Delivery& notice : notices)
                EXPECT_EQ(notice.message, MIM_KEYTRACE_INPUTMISSED);
            log_.Clear();
        }
        SetPeriod(0);
        std::this_thread::sleep_for(300ms);
        log_.Clear();
        if (TestServer().PipeWire()) {
            VisitAnotherDriver();
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(log_.Deliveries().size(), 0u) << ::testing::PrintToString(log_.Deliveries());
        }

        constexpr int kNotes = 1000;
        for (int n = 0; n < kNotes; ++n) {
            char line[16];
            std::snprintf(line, sizeof line, "90 %02X %02X", n % 128, n / 128 + 1);
            sender_->Write(line);
        }
        log_.WaitUntil([&](const std::vector<Delivery>& deliveries) { return deliveries.size() >= kNotes; }, 20s);
        std::this_thread::sleep_for(100ms);
        const std::vector<Delivery> deliveries = log_.Deliveries();
        std::vector<DWORD_PTR> expected;
        for (int n = 0; n < kNotes; ++n)
            expected.push_back(0x90 | (n % 128) << 8 | (n / 128 + 1) << 16);
        std::vector<DWORD_PTR> delivered;
        for (const Delivery& delivery : deliveries)
            delivered.push_back(delivery.message == MIM_DATA ? delivery.param1 : delivery.message);
        EXPECT_EQ(delivered, expected);
    });
}

// --- errors ------------------------------------------------------------------------------

TEST_F(JackDriverTest, RefusesWithWinmmCodesAndTexts)
{
    HMIDIIN handle = OpenSender("kt-errors");
    ASSERT_NE(handle, nullptr);
    const UINT count = driver_.midiInGetNumDevs();
    const std::optional<UINT> device = WaitForDevice(driver_, PortOf("kt-errors"));
    ASSERT_TRUE(device);
    DeliveryLog other;
    HMIDIIN second = nullptr;
    EXPECT_EQ(driver_.midiInOpen(&second, *device, &DeliveryLog::Callback, other.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_ALLOCATED);
    EXPECT_EQ(driver_.midiInOpen(&second, count, &DeliveryLog::Callback, other.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_BADDEVICEID);
    EXPECT_EQ(driver_.midiInOpen(&second, *device, nullptr, other.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_INVALPARAM);

    std::vector<char> data(16);
    MIDIHDR header = MakeHeader(data);
    EXPECT_EQ(driver_.midiInAddBuffer(handle, &header, sizeof header), MIDIERR_UNPREPARED);
    EXPECT_EQ(driver_.midiInPrepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_.midiInPrepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_.midiInUnprepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_.midiInClose(handle), MMSYSERR_NOERROR);

    // A closed handle and one that was never ours.
    HMIDIIN bogus = reinterpret_cast<HMIDIIN>(&header);
    for (HMIDIIN bad : {handle, bogus}) {
        EXPECT_EQ(driver_.midiInPrepareHeader(bad, &header, sizeof header), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver_.midiInUnprepareHeader(bad, &header, sizeof header), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver_.midiInAddBuffer(bad, &header, sizeof header), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver_.midiInStart(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver_.midiInStop(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver_.midiInReset(bad), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver_.midiInClose(bad), MMSYSERR_INVALHANDLE);
    }

    for (MMRESULT code : {MMSYSERR_BADDEVICEID, MMSYSERR_ALLOCATED, MMSYSERR_INVALHANDLE, MIDIERR_UNPREPARED,
                          MIDIERR_STILLPLAYING, MIDIERR_NODEVICE}) {
        char text[128] = {};
        EXPECT_EQ(driver_.midiInGetErrorText(code, text, sizeof text), MMSYSERR_NOERROR) << code;
        EXPECT_GT(std::string(text).size(), 10u) << code;
    }
}

}  // namespace
