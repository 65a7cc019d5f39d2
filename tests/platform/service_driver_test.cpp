// The service driver over scripted services: a device number means an entry of
// the last count, an open reaches the port that entry stands for or nothing,
// the per-handle calls reach the input they belong to, and the platform's list
// rule makes the list.
#include "platform/service_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Log {
    std::vector<std::string> calls;
};

class ScriptedInput : public ServiceInput {
public:
    ScriptedInput(std::string address, Log& log) : address_(std::move(address)), log_(log) {}
    MMRESULT Prepare(MIDIHDR*, UINT) noexcept override { return Note("prepare"); }
    MMRESULT Unprepare(MIDIHDR*, UINT) noexcept override { return Note("unprepare"); }
    MMRESULT AddBuffer(MIDIHDR*, UINT) noexcept override { return Note("add"); }
    MMRESULT Start() noexcept override { return Note("start"); }
    MMRESULT Stop() noexcept override { return Note("stop"); }
    MMRESULT Reset() noexcept override { return Note("reset"); }
    MMRESULT Close() noexcept override { return Note("close"); }

    MMRESULT closeAnswer = MMSYSERR_NOERROR;

private:
    MMRESULT Note(const char* call) noexcept
    {
        log_.calls.push_back(std::string(call) + " " + address_);
        return std::string(call) == "close" ? closeAnswer : MMSYSERR_NOERROR;
    }
    std::string address_;
    Log& log_;
};

class ScriptedService : public MidiService {
public:
    explicit ScriptedService(Log& log) : log_(log) {}

    bool ListPorts(std::vector<PortRecord>& ports) noexcept override
    {
        if (!present)
            return false;
        ports = this->ports;
        return true;
    }
    MMRESULT Open(const std::string& address, const std::string& name, HMIDIIN, MidiInProc, DWORD_PTR,
                  std::unique_ptr<ServiceInput>& input) noexcept override
    {
        for (const PortRecord& port : ports) {
            if (port.address == address && port.name == name) {
                log_.calls.push_back("open " + address);
                auto opened = std::make_unique<ScriptedInput>(address, log_);
                lastOpened = opened.get();
                input = std::move(opened);
                return MMSYSERR_NOERROR;
            }
        }
        return MIDIERR_NODEVICE;
    }

    bool present = true;
    std::vector<PortRecord> ports;
    ScriptedInput* lastOpened = nullptr;

private:
    Log& log_;
};

PortRecord Port(PortSource source, const std::string& address, const std::string& name, bool hardware = false)
{
    PortRecord port;
    port.source = source;
    port.address = address;
    port.name = name;
    port.hardware = hardware;
    return port;
}

void CALLBACK Ignore(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

class ServiceDriverTest : public ::testing::Test {
protected:
    ServiceDriverTest()
    {
        auto alsa = std::make_unique<ScriptedService>(log_);
        auto jack = std::make_unique<ScriptedService>(log_);
        alsa_ = alsa.get();
        jack_ = jack.get();
        std::vector<ServiceEntry> services;
        services.push_back({PortSource::AlsaSequencer, std::move(alsa)});
        services.push_back({PortSource::Jack, std::move(jack)});
        driver_ = std::make_unique<ServiceDriver>(std::move(services), &ListLinuxDevices);
        jack_->ports = {Port(PortSource::Jack, "a:out", "a:out"), Port(PortSource::Jack, "b:out", "b:out"),
                        Port(PortSource::Jack, "c:out", "c:out")};
        alsa_->present = false;
    }

    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        const UINT count = driver_->midiInGetNumDevs();
        for (UINT i = 0; i < count; ++i) {
            MidiInCaps caps;
            EXPECT_EQ(driver_->midiInGetDevCaps(i, caps), MMSYSERR_NOERROR);
            names.push_back(caps.szPname);
        }
        return names;
    }

    MMRESULT Open(UINT device, HMIDIIN& handle)
    {
        return driver_->midiInOpen(&handle, device, &Ignore, 0, CALLBACK_FUNCTION);
    }

    Log log_;
    ScriptedService* alsa_ = nullptr;
    ScriptedService* jack_ = nullptr;
    std::unique_ptr<ServiceDriver> driver_;
};

// Ports that appear or go between the count and the open: the entry picked
// opens, or nothing does.
TEST_F(ServiceDriverTest, OpensTheCountedEntryOrNothing)
{
    struct Case {
        const char* what;
        std::vector<PortRecord> afterCount;
        UINT picked;
        MMRESULT result;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"unchanged", {Port(PortSource::Jack, "a:out", "a:out"), Port(PortSource::Jack, "b:out", "b:out"),
                       Port(PortSource::Jack, "c:out", "c:out")}, 2, MMSYSERR_NOERROR, {"open c:out"}},
        {"one before it went", {Port(PortSource::Jack, "b:out", "b:out"), Port(PortSource::Jack, "c:out", "c:out")},
         2, MMSYSERR_NOERROR, {"open c:out"}},
        {"one came before it", {Port(PortSource::Jack, "new:out", "new:out"), Port(PortSource::Jack, "a:out", "a:out"),
                                Port(PortSource::Jack, "b:out", "b:out"), Port(PortSource::Jack, "c:out", "c:out")},
         1, MMSYSERR_NOERROR, {"open b:out"}},
        {"it went", {Port(PortSource::Jack, "a:out", "a:out"), Port(PortSource::Jack, "c:out", "c:out")},
         1, MIDIERR_NODEVICE, {}},
        {"its address now names another device", {Port(PortSource::Jack, "a:out", "a:out"),
                                                  Port(PortSource::Jack, "b:out", "other")},
         1, MIDIERR_NODEVICE, {}},
    };
    for (const Case& c : cases) {
        jack_->ports = {Port(PortSource::Jack, "a:out", "a:out"), Port(PortSource::Jack, "b:out", "b:out"),
                        Port(PortSource::Jack, "c:out", "c:out")};
        ASSERT_EQ(driver_->midiInGetNumDevs(), 3u);
        jack_->ports = c.afterCount;
        log_.calls.clear();
        HMIDIIN handle = nullptr;
        EXPECT_EQ(Open(c.picked, handle), c.result) << c.what;
        EXPECT_EQ(log_.calls, c.calls) << c.what;
        if (c.result == MMSYSERR_NOERROR) {
            EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_NOERROR) << c.what;
        }
    }
}

TEST_F(ServiceDriverTest, ListsEveryServiceThroughTheListRules)
{
    EXPECT_EQ(Names(), (std::vector<std::string>{"a:out", "b:out", "c:out"}));
    // Once the sequencer answers, its ports come first and JACK's mirrors go.
    alsa_->present = true;
    alsa_->ports = {Port(PortSource::AlsaSequencer, "20:0", "Keys", true)};
    alsa_->ports[0].client = 20;
    alsa_->ports[0].port = 0;
    const std::string bridged = "Midi-Bridge:Keys:(capture_0) Keys";
    jack_->ports.push_back(Port(PortSource::Jack, bridged, bridged, true));
    jack_->ports.back().aliases = {"alsa:seq:default:client_20:capture_0"};
    EXPECT_EQ(Names(), (std::vector<std::string>{"Keys", "a:out", "b:out", "c:out"}));
    HMIDIIN handle = nullptr;
    ASSERT_EQ(Open(0, handle), MMSYSERR_NOERROR);
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"open 20:0"}));
    EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_NOERROR);
    // A service that stops answering takes its ports out of the next count.
    jack_->present = false;
    EXPECT_EQ(Names(), (std::vector<std::string>{"Keys"}));
}

TEST_F(ServiceDriverTest, ForwardsEachHandlesCallsToItsOwnInput)
{
    ASSERT_EQ(driver_->midiInGetNumDevs(), 3u);
    HMIDIIN first = nullptr;
    HMIDIIN second = nullptr;
    ASSERT_EQ(Open(0, first), MMSYSERR_NOERROR);
    ASSERT_EQ(Open(2, second), MMSYSERR_NOERROR);
    HMIDIIN again = nullptr;
    EXPECT_EQ(Open(0, again), MMSYSERR_ALLOCATED);
    EXPECT_EQ(Open(3, again), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(driver_->midiInOpen(&again, 1, nullptr, 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
    ScriptedInput* secondInput = jack_->lastOpened;
    log_.calls.clear();

    MIDIHDR header{};
    EXPECT_EQ(driver_->midiInPrepareHeader(second, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_->midiInAddBuffer(first, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_->midiInStart(second), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_->midiInStop(first), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_->midiInReset(second), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_->midiInUnprepareHeader(first, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"prepare c:out", "add a:out", "start c:out", "stop a:out",
                                                     "reset c:out", "unprepare a:out"}));

    // A refused close keeps the handle; a closed one is no longer known.
    secondInput->closeAnswer = MIDIERR_STILLPLAYING;
    EXPECT_EQ(driver_->midiInClose(second), MIDIERR_STILLPLAYING);
    EXPECT_EQ(driver_->midiInStart(second), MMSYSERR_NOERROR);
    secondInput->closeAnswer = MMSYSERR_NOERROR;
    EXPECT_EQ(driver_->midiInClose(second), MMSYSERR_NOERROR);
    EXPECT_EQ(driver_->midiInStart(second), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(driver_->midiInClose(second), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(driver_->midiInClose(first), MMSYSERR_NOERROR);
}

// Where the platform has no rule of its own (macOS), every port shows in the
// service's order, and only the names are made unique.
TEST(ServiceDriverInServiceOrder, ListsEveryPortAsReportedUnderUniqueNames)
{
    Log log;
    auto owned = std::make_unique<ScriptedService>(log);
    ScriptedService& service = *owned;
    std::vector<ServiceEntry> services;
    services.push_back({PortSource::RtMidi, std::move(owned)});
    ServiceDriver driver(std::move(services), &ListInServiceOrder);
    service.ports = {Port(PortSource::RtMidi, "core/0/Keys", "Keys"),
                     Port(PortSource::RtMidi, "core/0/Pads", "Pads", true),
                     Port(PortSource::RtMidi, "core/1/Keys", "Keys"),
                     Port(PortSource::RtMidi, "core/0/Cut \xC3", "Cut \xC3")};

    ASSERT_EQ(driver.midiInGetNumDevs(), 4u);
    const std::vector<std::string> expected = {"Keys", "Pads", "Keys (2)", "Cut "};
    for (UINT i = 0; i < 4; ++i) {
        MidiInCaps caps;
        EXPECT_EQ(driver.midiInGetDevCaps(i, caps), MMSYSERR_NOERROR);
        EXPECT_EQ(caps.szPname, expected[i]);
    }
    HMIDIIN handle = nullptr;
    ASSERT_EQ(driver.midiInOpen(&handle, 2, &Ignore, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"open core/1/Keys"}));
    EXPECT_EQ(driver.midiInClose(handle), MMSYSERR_NOERROR);
}

TEST_F(ServiceDriverTest, DescribesAndOpensBeforeAnyCount)
{
    MidiInCaps caps;
    EXPECT_EQ(driver_->midiInGetDevCaps(1, caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.szPname, "b:out");
    EXPECT_EQ(driver_->midiInGetDevCaps(3, caps), MMSYSERR_BADDEVICEID);
}

}  // namespace
