// The driver macOS runs on (the service driver over RtMidi), here over RtMidi's
// JACK API and a private JACK server: which port an entry opens when the list
// has changed since the count, when two ports share one name, and what comes of
// a system-exclusive block that a status byte ends.
#include "delivery_log.h"
#include "jack_fixture.h"

#include "platform/rtmidi/rtmidi_ports.h"
#include "platform/rtmidi/rtmidi_service.h"
#include "test_driver.h"

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A JACK client with two MIDI output ports of one full name, as a device with
// two identical sources shows on CoreMIDI. JACK refuses a second registration
// under a taken name but not a rename to it. Each port sends a note when asked.
class TwinPorts {
public:
    explicit TwinPorts(const std::string& client)
    {
        client_ = jack_client_open(client.c_str(), JackNoStartServer, nullptr);
        if (client_ == nullptr)
            return;
        ports_[0] = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ports_[1] = jack_port_register(client_, "twin", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &TwinPorts::OnProcess, this);
        renamed_ = ports_[0] != nullptr && ports_[1] != nullptr && jack_port_rename(client_, ports_[1], "out") == 0 &&
                   jack_activate(client_) == 0;
    }
    ~TwinPorts()
    {
        if (client_ != nullptr)
            jack_client_close(client_);
    }
    TwinPorts(const TwinPorts&) = delete;
    TwinPorts& operator=(const TwinPorts&) = delete;

    bool Ready() const { return client_ != nullptr && renamed_; }
    std::string Name() const { return jack_port_name(ports_[0]); }
    // Sends note on port (0 or 1) in the next cycle.
    void Send(int port, unsigned char note) { pending_[port].store(note); }

private:
    static int OnProcess(jack_nframes_t frames, void* self)
    {
        auto* twins = static_cast<TwinPorts*>(self);
        for (int i = 0; i < 2; ++i) {
            void* buffer = jack_port_get_buffer(twins->ports_[i], frames);
            jack_midi_clear_buffer(buffer);
            if (const unsigned char note = twins->pending_[i].exchange(0)) {
                const unsigned char message[3] = {0x90, note, 0x64};
                jack_midi_event_write(buffer, 0, message, sizeof message);
            }
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {nullptr, nullptr};
    bool renamed_ = false;
    std::atomic<unsigned char> pending_[2] = {0, 0};
};

class RtMidiServiceTest : public ::testing::Test {
protected:
    void SetUp() override { TestServer().Start(); }

    std::unique_ptr<MidiInDriver> driver_ = MakeTestDriver();
};

// Each of two ports of one name is listed under a name of its own and opens
// when picked, while the other is open too. RtMidi's JACK API connects by the
// port's name, which JACK resolves to the first of the two, so here both
// inputs hear the first; on CoreMIDI the port's position picks the source.
TEST_F(RtMidiServiceTest, EachOfTwoPortsOfOneNameOpensWhenPicked)
{
    TwinPorts twins("kt-twins");
    ASSERT_TRUE(twins.Ready());
    const std::string name = twins.Name();
    const std::optional<UINT> first = WaitForDevice(*driver_, name);
    ASSERT_TRUE(first);
    const std::vector<std::string> names = DeviceNames(*driver_);
    ASSERT_LT(*first + 1, names.size());
    EXPECT_EQ(names[*first + 1], name + " (2)");

    DeliveryLog logs[2];
    HMIDIIN handles[2] = {nullptr, nullptr};
    for (UINT i = 0; i < 2; ++i) {
        ASSERT_EQ(driver_->midiInOpen(&handles[i], *first + i, &DeliveryLog::Callback, logs[i].Instance(),
                                      CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR)
            << "entry " << i;
        ASSERT_EQ(driver_->midiInStart(handles[i]), MMSYSERR_NOERROR);
    }
    EXPECT_NE(handles[0], handles[1]);
    twins.Send(0, 0x3C);
    for (DeliveryLog& log : logs) {
        ASSERT_TRUE(log.WaitFor(1));
        EXPECT_EQ(log.Deliveries()[0].param1, 0x643C90u);
    }

    // A closed input calls back no more: what the other one still hears
    // passed it by.
    EXPECT_EQ(driver_->midiInClose(handles[0]), MMSYSERR_NOERROR);
    twins.Send(0, 0x3E);
    ASSERT_TRUE(logs[1].WaitFor(2));
    EXPECT_EQ(logs[1].Deliveries()[1].param1, 0x643E90u);
    EXPECT_EQ(logs[0].Deliveries().size(), 1u);
    EXPECT_EQ(driver_->midiInClose(handles[1]), MMSYSERR_NOERROR);
}

// An entry opens the port it was counted for, wherever that port stands in
// RtMidi's numbering now, or nothing when the port has gone.
TEST_F(RtMidiServiceTest, OpensTheCountedPortOrNothing)
{
    const std::string names[3] = {"kt-first", "kt-gone", "kt-picked"};
    std::unique_ptr<SenderProcess> senders[3];
    for (int i = 0; i < 3; ++i) {
        senders[i] = std::make_unique<SenderProcess>(std::vector<std::string>{"--name", names[i], "-"});
        ASSERT_TRUE(WaitForDevice(*driver_, names[i] + ":out"));
    }
    const std::vector<std::string> counted = DeviceNames(*driver_);
    const auto entry = [&](const std::string& client) {
        return static_cast<UINT>(std::find(counted.begin(), counted.end(), client + ":out") - counted.begin());
    };
    // Both go before the open; a second driver watches, so that the first
    // keeps its count.
    senders[0]->Kill();
    senders[1]->Kill();
    std::unique_ptr<MidiInDriver> watcher = MakeTestDriver();
    ASSERT_TRUE(WaitForNoDevice(*watcher, names[0] + ":out"));
    ASSERT_TRUE(WaitForNoDevice(*watcher, names[1] + ":out"));

    DeliveryLog log;
    HMIDIIN handle = nullptr;
    EXPECT_EQ(driver_->midiInOpen(&handle, entry(names[1]), &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION),
              MIDIERR_NODEVICE);
    ASSERT_EQ(driver_->midiInOpen(&handle, entry(names[2]), &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_EQ(driver_->midiInStart(handle), MMSYSERR_NOERROR);
    senders[2]->Write("90 40 64");
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.Deliveries()[0].param1, 0x644090u);
    EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_NOERROR);
}

void CALLBACK Ignore(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// The service opens a port only at the address and under the name it listed.
TEST_F(RtMidiServiceTest, OpensOnlyWhatItListedUnderThatName)
{
    SenderProcess sender({"--name", "kt-named", "-"});
    ASSERT_TRUE(WaitForDevice(*driver_, "kt-named:out"));
    RtMidiService service({RtMidi::UNIX_JACK});
    std::vector<PortRecord> ports;
    ASSERT_TRUE(service.ListPorts(ports));
    const auto listed = std::find_if(ports.begin(), ports.end(),
                                     [](const PortRecord& port) { return port.name == "kt-named:out"; });
    ASSERT_NE(listed, ports.end());
    EXPECT_EQ(listed->source, PortSource::RtMidi);
    EXPECT_EQ(listed->address, "jack/0/kt-named:out");

    struct Case {
        const char* what;
        std::string address;
        std::string name;
        MMRESULT result;
    };
    const std::vector<Case> cases = {
        {"as listed", listed->address, listed->name, MMSYSERR_NOERROR},
        {"another name", listed->address, "kt-other:out", MIDIERR_NODEVICE},
        {"a second port of the name", "jack/1/kt-named:out", "kt-named:out", MIDIERR_NODEVICE},
        {"not an address", "kt-named:out", "kt-named:out", MIDIERR_NODEVICE},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ServiceInput> input;
        EXPECT_EQ(service.Open(c.address, c.name, nullptr, &Ignore, 0, input), c.result) << c.what;
        EXPECT_EQ(input != nullptr, c.result == MMSYSERR_NOERROR) << c.what;
        if (input) {
            EXPECT_EQ(input->Close(), MMSYSERR_NOERROR) << c.what;
        }
    }
}

// RtMidi keeps everything after a system-exclusive start that no F7 follows
// until an event ends in F7, and hands it over as one message: the block a
// status byte ended comes back interrupted, and what came after it as the
// messages they were, in order (late: when RtMidi lets go of them).
TEST_F(RtMidiServiceTest, ABlockEndedByAStatusByteGivesBackTheMessagesAfterIt)
{
    SenderProcess sender({"--name", "kt-cut", "-"});
    const std::optional<UINT> device = WaitForDevice(*driver_, "kt-cut:out");
    ASSERT_TRUE(device);
    DeliveryLog log;
    HMIDIIN handle = nullptr;
    ASSERT_EQ(driver_->midiInOpen(&handle, *device, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    std::vector<char> data[3] = {std::vector<char>(16), std::vector<char>(16), std::vector<char>(16)};
    MIDIHDR headers[3] = {};
    for (int i = 0; i < 3; ++i) {
        headers[i].lpData = data[i].data();
        headers[i].dwBufferLength = static_cast<DWORD>(data[i].size());
        ASSERT_EQ(driver_->midiInPrepareHeader(handle, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(driver_->midiInAddBuffer(handle, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(driver_->midiInStart(handle), MMSYSERR_NOERROR);
    ASSERT_TRUE(AwaitLink(sender, log));

    for (const char* line : {"F0 01 02", "90 3C 64", "F8", "80 3C 00", "C0 05", "F0 03 F7", "F0 04", "FE", "05 F7"})
        sender.Write(line);
    ASSERT_TRUE(log.WaitFor(8));
    const std::vector<Delivery> deliveries = log.Deliveries();
    struct Expected {
        UINT message;
        DWORD_PTR packed;                 // short messages
        std::vector<std::uint8_t> bytes;  // system-exclusive
    };
    const std::vector<Expected> expected = {
        {MIM_LONGERROR, 0, {0xF0, 0x01, 0x02}},
        {MIM_DATA, 0x643C90, {}},
        {MIM_DATA, 0xF8, {}},
        {MIM_DATA, 0x3C80, {}},
        {MIM_DATA, 0x05C0, {}},
        {MIM_LONGDATA, 0, {0xF0, 0x03, 0xF7}},
        // A real-time byte may stand inside a block: it goes on around it.
        {MIM_DATA, 0xFE, {}},
        {MIM_LONGDATA, 0, {0xF0, 0x04, 0x05, 0xF7}},
    };
    ASSERT_EQ(deliveries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deliveries[i].message, expected[i].message);
        if (expected[i].message == MIM_LONGDATA || expected[i].message == MIM_LONGERROR)
            EXPECT_EQ(deliveries[i].bytes, expected[i].bytes);
        else
            EXPECT_EQ(deliveries[i].param1, expected[i].packed);
    }
    EXPECT_EQ(driver_->midiInReset(handle), MMSYSERR_NOERROR);
    for (MIDIHDR& header : headers)
        EXPECT_EQ(driver_->midiInUnprepareHeader(handle, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_NOERROR);
}

// --- addresses, without a server ------------------------------------------------

TEST(RtMidiAddress, NamesTheApiTheNameAndThePlaceAmongPortsOfThatName)
{
    const RtMidiPort port{RtMidi::UNIX_JACK, "kt/one: out", 12};
    EXPECT_EQ(RtMidiAddress(port), "jack/12/kt/one: out");
    const std::optional<RtMidiPort> back = ParseRtMidiAddress(RtMidiAddress(port));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->api, port.api);
    EXPECT_EQ(back->name, port.name);
    EXPECT_EQ(back->ordinal, port.ordinal);

    for (const char* bad : {"", "jack", "jack/0", "jack//x", "nosuch/0/x", "jack/1x/x", "jack/99999999999/x"})
        EXPECT_FALSE(ParseRtMidiAddress(bad)) << bad;
}

TEST(RtMidiAddress, FindsThePortAtItsPlaceAmongPortsOfItsName)
{
    const std::vector<std::string> names = {"keys", "pads", "keys", "keys"};
    struct Case {
        const char* name;
        unsigned ordinal;
        std::optional<unsigned> number;
    };
    const Case cases[] = {
        {"keys", 0, 0u}, {"keys", 1, 2u}, {"keys", 2, 3u}, {"keys", 3, std::nullopt},
        {"pads", 0, 1u}, {"pads", 1, std::nullopt}, {"drums", 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NthPortNamed(names, c.name, c.ordinal), c.number) << c.name << " " << c.ordinal;
}

}  // namespace
