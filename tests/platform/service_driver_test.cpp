// The service driver over scripted services: a device number means an entry of
// the last count, an open reaches the port that entry stands for or nothing,
// the per-handle calls reach the input they belong to, and the platform's list
// rule makes the list; and a service whose calls run the caller's run loop, as
// CoreMIDI's do under RtMidi, so that the driver is entered again from inside
// its own calls.
#include "midi/midi_input.h"
#include "platform/service_driver.h"
#include "scripted_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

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

    ServiceLog log_;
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
    ServiceLog log;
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

// --- calls that come back in -------------------------------------------------

using namespace std::chrono_literals;

// A driver that locks itself out when entered again hangs for good: the
// scenario runs on a thread of its own, and the program ends if it is not back
// in good time.
void WithoutHanging(const std::function<void()>& scenario)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&] {
        scenario();
        done.set_value();
    });
    if (finished.wait_for(30s) != std::future_status::ready) {
        std::fprintf(stderr, "the driver hung when it was entered again from inside its own call\n");
        std::abort();
    }
    runner.join();
}

std::string Describe(const TMyMidiEvent& event)
{
    std::string text;
    const auto hex = [&](unsigned byte) {
        static const char digits[] = "0123456789ABCDEF";
        if (!text.empty())
            text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 15];
    };
    if (event.SysexBytes) {
        for (std::uint16_t i = 0; i < event.SysexSize; ++i)
            hex(event.SysexBytes[i]);
    } else {
        hex(event.StatusByte);
        hex(event.FirstData);
        hex(event.SecondData);
    }
    return text;
}

// The component on the driver with the first port open and started, taking
// events as the window does; while armed, every list, open and start lets the
// open port deliver a system-exclusive block and a note and then serves the
// notification channel, as the GUI's notifier does inside CoreMIDI's run loop.
// The block's buffer goes back to the driver from inside that call.
TEST(ServiceDriverReentry, ListOpenAndStartLetTheComponentTakeEventsAndGiveBuffersBack)
{
    enum class Trigger { List, Open, Start };
    const struct {
        const char* what;
        Trigger trigger;
    } cases[] = {{"list", Trigger::List}, {"open", Trigger::Open}, {"start", Trigger::Start}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WithoutHanging([&] {
            ServiceLog log;
            auto owned = std::make_unique<ScriptedService>(log);
            ScriptedService& service = *owned;
            service.delivering = true;
            service.ports = {Port(PortSource::RtMidi, "core/0/Keys", "Keys"),
                             Port(PortSource::RtMidi, "core/0/Pads", "Pads")};
            std::vector<ServiceEntry> services;
            services.push_back({PortSource::RtMidi, std::move(owned)});
            TMidiInput input(std::make_unique<ServiceDriver>(std::move(services), &ListInServiceOrder));
            input.SetSysexBufferCount(2);
            input.SetSysexBufferSize(16);
            std::vector<std::string> taken;
            input.OnMidiInput = [&](TMidiInput& sender) {
                while (sender.PendingCount() > 0) {
                    std::unique_ptr<TMyMidiEvent> event = sender.TakeEvent();
                    ASSERT_NE(event, nullptr);
                    taken.push_back(Describe(*event));
                }
            };
            input.Open();
            ASSERT_EQ(input.State(), isOpen);
            input.Start();
            auto& keys = static_cast<DeliveringInput&>(*service.lastOpened);

            unsigned char sent = 0;
            service.runLoop = [&] {
                EXPECT_TRUE(keys.Send({0xF0, sent, 0xF7}));
                EXPECT_TRUE(keys.Send({0x90, static_cast<unsigned char>(0x3C + sent), 0x64}));
                ++sent;
                input.NotifyWindow().DispatchPending();
            };
            std::vector<std::string> names;
            HMIDIIN pads = nullptr;
            switch (c.trigger) {
            case Trigger::List:
                input.ReadDeviceNames(names);
                EXPECT_EQ(names, (std::vector<std::string>{"Keys", "Pads"}));
                break;
            case Trigger::Open:
                EXPECT_EQ(input.Driver().midiInOpen(&pads, 1, [](HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {},
                                                    0, CALLBACK_FUNCTION),
                          MMSYSERR_NOERROR);
                EXPECT_EQ(input.Driver().midiInClose(pads), MMSYSERR_NOERROR);
                break;
            case Trigger::Start:
                input.Start();
                break;
            }
            service.runLoop = nullptr;
            // Everything delivered inside the call was taken there, in order,
            // and every buffer is back with the driver.
            EXPECT_EQ(sent, 1);
            EXPECT_EQ(taken, (std::vector<std::string>{"F0 00 F7", "90 3C 64"}));
            EXPECT_EQ(keys.Queued(), 2u);
            EXPECT_EQ(input.Error(), MMSYSERR_NOERROR);
            input.Close();
            EXPECT_EQ(input.State(), isClosed);
        });
    }
}

// What the driver's own state does when it is entered again from inside a
// call: the list that a nested count took stands, a port whose open is under
// way is not opened twice, an open opens the entry it was given, and a close
// let in by a start leaves the input alive until the start has returned.
TEST_F(ServiceDriverTest, StateHoldsWhenEnteredAgainFromInsideACall)
{
    WithoutHanging([&] {
        ASSERT_EQ(driver_->midiInGetNumDevs(), 3u);
        // The outer count's list was taken before the nested one's.
        jack_->runLoop = [&] {
            jack_->ports = {Port(PortSource::Jack, "x:out", "x:out")};
            EXPECT_EQ(driver_->midiInGetNumDevs(), 1u);
        };
        EXPECT_EQ(driver_->midiInGetNumDevs(), 1u);
        MidiInCaps caps;
        EXPECT_EQ(driver_->midiInGetDevCaps(0, caps), MMSYSERR_NOERROR);
        EXPECT_EQ(caps.szPname, "x:out");
        jack_->runLoop = nullptr;

        // An open that a nested count moved the list under, and a second open
        // of the same entry while the first is under way.
        jack_->ports = {Port(PortSource::Jack, "a:out", "a:out"), Port(PortSource::Jack, "b:out", "b:out")};
        ASSERT_EQ(driver_->midiInGetNumDevs(), 2u);
        HMIDIIN nested = nullptr;
        jack_->runLoop = [&] {
            EXPECT_EQ(Open(1, nested), MMSYSERR_ALLOCATED);
            jack_->ports = {Port(PortSource::Jack, "b:out", "b:out"), Port(PortSource::Jack, "a:out", "a:out")};
            EXPECT_EQ(driver_->midiInGetNumDevs(), 2u);
        };
        log_.calls.clear();
        HMIDIIN handle = nullptr;
        ASSERT_EQ(Open(1, handle), MMSYSERR_NOERROR);
        EXPECT_EQ(log_.calls, (std::vector<std::string>{"open b:out"}));
        jack_->runLoop = nullptr;
        EXPECT_EQ(Open(0, nested), MMSYSERR_ALLOCATED);  // entry 0 is b:out now

        // A close inside the start of the same handle.
        jack_->runLoop = [&] { EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_NOERROR); };
        EXPECT_EQ(driver_->midiInStart(handle), MMSYSERR_NOERROR);
        EXPECT_FALSE(jack_->destroyedWhileStarting);
        jack_->runLoop = nullptr;
        EXPECT_EQ(driver_->midiInStart(handle), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_INVALHANDLE);
        ASSERT_EQ(Open(0, handle), MMSYSERR_NOERROR);
        EXPECT_EQ(driver_->midiInClose(handle), MMSYSERR_NOERROR);
    });
}

}  // namespace
