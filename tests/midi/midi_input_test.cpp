/*
 * Drives TMidiInput on a scripted fake driver and checks what it reports, which driver calls it
 * makes in what order, and how many locked blocks it holds. Messages enter through the fake: the
 * component's callback puts entries in the ring and posts notifications, and Pump later delivers
 * these, so that the handlers take the events. A test thus decides when the GUI side runs, and can
 * leave entries or notifications waiting by not pumping. The driver log accumulates, so tests
 * empty it with TakeCalls before the step they examine. Block counts are compared with an earlier
 * count from the same test, not with zero.
 */
#include "midi_input_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using CallLog = std::vector<std::string>;
using Rig = InputRig<>;

// Takes events until none is left, as an application's OnMidiInput handler does.
struct EventSink {
    // Owned by the sink once taken, so they can be examined after later traffic has passed through
    // the ring and the driver's buffers.
    std::vector<std::unique_ptr<TMyMidiEvent>> events;
    int handlerCalls = 0;
    int overflowCalls = 0;

    // Both handlers capture this, so the sink must stay alive and at the same address for as long
    // as the component may call them. Attaching replaces whatever handlers were set before.
    void Attach(TMidiInput& input)
    {
        input.OnMidiInput = [this](TMidiInput& sender) {
            ++handlerCalls;
            // Drains the ring completely, which makes the number of handler calls independent of
            // the number of messages: three waiting entries are taken in one call.
            while (sender.PendingCount() > 0)
                events.push_back(sender.TakeEvent());
        };
        input.OnOverflow = [this](TMidiInput&) { ++overflowCalls; };
    }
};

// --- construction --------------------------------------------------------------

TEST(MidiInput, ConstructorCountsDevicesAndSelectsDeviceZero)
{
    // The identity the component should show for device 0, and the exact driver log its
    // constructor should leave.
    struct Case {
        const char* name;
        std::vector<FakeDevice> devices;
        std::string productName;
        std::uint16_t manufacturer, product;
        std::uint32_t version;
        CallLog calls;
    };
    // With no device the log stops after one count, and the identity stays empty and zero. With a
    // device there follow a second count and one read of device 0; the other two of the three
    // devices are not read. The name with a zero inside is built with its length, 9, because a
    // plain literal would already end at the zero and leave nothing to cut.
    const Case cases[] = {
        {"no device", {}, "", 0, 0, 0, {"midiInGetNumDevs"}},
        {"one device", {{"Only One", 7, 8, 0x0105}}, "Only One", 7, 8, 0x0105,
         {"midiInGetNumDevs", "midiInGetNumDevs", "midiInGetDevCaps 0"}},
        {"three devices", ThreeDevices(), "USB MIDI Keyboard", 1, 101, 0x0100,
         {"midiInGetNumDevs", "midiInGetNumDevs", "midiInGetDevCaps 0"}},
        {"name with a zero inside", {{std::string("Port\0junk", 9), 1, 2, 3}}, "Port", 1, 2, 3,
         {"midiInGetNumDevs", "midiInGetNumDevs", "midiInGetDevCaps 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the rig is made, so that a block locked by the constructor itself would
        // show in the comparison at the end.
        const std::size_t blocks = LockedBlocksInUse();
        Rig rig(c.devices);
        TMidiInput& input = *rig.input;
        EXPECT_EQ(rig.TakeCalls(), c.calls);
        EXPECT_EQ(input.DeviceCount(), c.devices.size());
        EXPECT_EQ(input.DeviceID(), 0);
        EXPECT_EQ(input.ProductName(), c.productName);
        EXPECT_EQ(input.ManufacturerID(), c.manufacturer);
        EXPECT_EQ(input.ProductID(), c.product);
        EXPECT_EQ(input.DriverVersion(), c.version);
        EXPECT_EQ(input.State(), isClosed);
        EXPECT_EQ(input.Error(), 0);
        EXPECT_EQ(input.Capacity(), 1024);
        EXPECT_EQ(input.SysexBufferSize(), 4096);
        EXPECT_EQ(input.SysexBufferCount(), 16);
        EXPECT_FALSE(input.SysexOnly());
        EXPECT_EQ(input.DeviceHandle(), nullptr);
        EXPECT_EQ(input.EventRing(), nullptr);
        EXPECT_EQ(input.CallbackRecord(), nullptr);
        EXPECT_EQ(input.PendingCount(), 0);
        EXPECT_EQ(input.TakeEvent(), nullptr);
        EXPECT_EQ(LockedBlocksInUse(), blocks);  // nothing locked until Open
    }
}

// --- setters -------------------------------------------------------------------

TEST(MidiInput, SettersRefuseWithTheirTexts)
{
    // One refused change: open says whether the device is opened first, act makes the change, and
    // message is the whole text expected in the exception.
    struct Case {
        const char* name;
        std::vector<FakeDevice> devices;
        bool open;
        std::function<void(TMidiInput&)> act;
        std::string message;
    };
    // Texts are compared in full, including the blank after "installed". For "Loopback " the
    // message therefore has two blanks in a row, one from the name and one from the text. Setting
    // the value already held is refused too while the device is open, and with three devices the
    // first invalid number is 3.
    const std::vector<Case> cases = {
        {"DeviceID while open", ThreeDevices(), true, [](TMidiInput& m) { m.SetDeviceID(1); },
         "Change to DeviceID while device was open"},
        {"same DeviceID while open", ThreeDevices(), true, [](TMidiInput& m) { m.SetDeviceID(0); },
         "Change to DeviceID while device was open"},
        {"DeviceID equal to the count", ThreeDevices(), false, [](TMidiInput& m) { m.SetDeviceID(3); },
         "Invalid device ID"},
        {"largest DeviceID", ThreeDevices(), false, [](TMidiInput& m) { m.SetDeviceID(0xFFFF); },
         "Invalid device ID"},
        {"DeviceID without devices", {}, false, [](TMidiInput& m) { m.SetDeviceID(0); }, "Invalid device ID"},
        {"ProductName while open", ThreeDevices(), true, [](TMidiInput& m) { m.SetProductName("Loopback"); },
         "Change to ProductName while device was open"},
        {"unknown ProductName", ThreeDevices(), false, [](TMidiInput& m) { m.SetProductName("Nope"); },
         "MIDI Input Device Nope not installed "},
        {"ProductName in another case", ThreeDevices(), false,
         [](TMidiInput& m) { m.SetProductName("loopback"); }, "MIDI Input Device loopback not installed "},
        {"ProductName prefix", ThreeDevices(), false, [](TMidiInput& m) { m.SetProductName("Loop"); },
         "MIDI Input Device Loop not installed "},
        {"ProductName with a trailing blank", ThreeDevices(), false,
         [](TMidiInput& m) { m.SetProductName("Loopback "); }, "MIDI Input Device Loopback  not installed "},
        {"ProductName without devices", {}, false, [](TMidiInput& m) { m.SetProductName("MPU-401"); },
         "MIDI Input Device MPU-401 not installed "},
        // The empty name is already held, so the search "succeeds" with the
        // device count as the device.
        {"empty ProductName without devices", {}, false, [](TMidiInput& m) { m.SetProductName(""); },
         "Invalid device ID"},
        {"SysexBufferSize while open", ThreeDevices(), true, [](TMidiInput& m) { m.SetSysexBufferSize(100); },
         "Change to SysexBufferSize while device was open"},
        {"SysexBufferCount while open", ThreeDevices(), true, [](TMidiInput& m) { m.SetSysexBufferCount(2); },
         "Change to SysexBuffercount while device was open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.devices);
        TMidiInput& input = *rig.input;
        if (c.open) {
            input.Open();
            // Open raises nothing when it fails, so the state has to be checked here; otherwise a
            // "while open" case could run against a closed component.
            ASSERT_EQ(input.State(), isOpen);
        }
        // A refused setter must leave the component as it was. Name and number are noted here and
        // compared after the exception, together with the default buffer size and count, which no
        // case may change.
        const std::string name = input.ProductName();
        const std::uint16_t id = input.DeviceID();
        try {
            c.act(input);
            // Reached when act returns normally. ADD_FAILURE records the failure and goes on, so
            // the checks after the try block and the remaining cases still run.
            ADD_FAILURE() << "nothing raised";
        } catch (const EMidiInputError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(input.ProductName(), name);
        EXPECT_EQ(input.DeviceID(), id);
        EXPECT_EQ(input.SysexBufferSize(), 4096);
        EXPECT_EQ(input.SysexBufferCount(), 16);
        EXPECT_EQ(input.State(), c.open ? isOpen : isClosed);
    }
}

// A capability read that fails inside a setter must surface as an exception with the driver's own
// text, while Error keeps the numeric code.
TEST(MidiInput, FailingCapabilitiesRaiseTheDriverText)
{
    Rig rig;
    // The scripted failure outlasts the first setter: the search by name further down runs into it
    // as well.
    rig.fake->FailCall("midiInGetDevCaps", MMSYSERR_NODRIVER, 0, 0);
    try {
        rig.input->SetDeviceID(2);
        ADD_FAILURE() << "nothing raised";
    } catch (const EMidiInputError& error) {
        EXPECT_STREQ(error.what(), "No MIDI driver is installed for this device.");
    }
    EXPECT_EQ(rig.input->Error(), MMSYSERR_NODRIVER);
    // The name search stops at the first device it can't read.
    rig.TakeCalls();
    EXPECT_THROW(rig.input->SetProductName("Synth Port"), EMidiInputError);
    // "Synth Port" is device 2, but the log ends at device 0 with the request for the text of
    // error 6, which is MMSYSERR_NODRIVER. Devices 1 and 2 are not asked.
    EXPECT_EQ(rig.TakeCalls(), (CallLog{"midiInGetNumDevs", "midiInGetDevCaps 0", "midiInGetErrorText 6"}));
}

// The search runs from device 0 upwards and compares whole names, whichever device was selected
// before. After it the component must hold the full identity of the device found, and Open must
// use that number.
TEST(MidiInput, SelectsByNameTheLowestNumberedDeviceOfThatName)
{
    // 31 characters is the longest name that fits the 32-character name field of the Windows
    // capability record with its closing zero.
    const std::string name31 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde";
    ASSERT_EQ(name31.size(), 31u);
    const std::string utf8 = "Clavier \xC3\x89tude \xE2\x99\xAA";  // "Clavier Étude ♪"
    struct Case {
        const char* name;
        std::vector<FakeDevice> devices;
        // The device selected before the search, mostly a different one from the expected result,
        // so that a setter that changes nothing would be noticed.
        std::uint16_t startAt;
        std::string value;
        std::uint16_t expected;
    };
    // In "duplicate names" the component starts on device 2, which is itself called "Twin", and
    // must still move to device 0: holding the name already doesn't cut the search short. Beside
    // the longer twin, the 32-character name of device 0 must not pass for its first 31
    // characters, so the result is 1.
    const Case cases[] = {
        {"first of three", ThreeDevices(), 2, "USB MIDI Keyboard", 0},
        {"last of three", ThreeDevices(), 0, "Synth Port", 2},
        {"the one already selected", ThreeDevices(), 1, "Loopback", 1},
        {"duplicate names", {{"Twin", 1, 1, 1}, {"Other", 2, 2, 2}, {"Twin", 3, 3, 3}}, 2, "Twin", 0},
        {"duplicate names after another", {{"Other", 1, 1, 1}, {"Twin", 2, 2, 2}, {"Twin", 3, 3, 3}}, 2, "Twin", 1},
        {"31 characters", {{"Short", 1, 1, 1}, {name31, 9, 9, 9}}, 0, name31, 1},
        {"31 characters beside a longer twin", {{name31 + "f", 1, 1, 1}, {name31, 9, 9, 9}}, 0, name31, 1},
        {"empty name", {{"Synth", 1, 1, 1}, {"", 5, 6, 7}}, 0, "", 1},
        {"non-ASCII name", {{"Synth", 1, 1, 1}, {utf8, 5, 6, 7}}, 0, utf8, 1},
        {"name read up to its zero", {{"Synth", 1, 1, 1}, {std::string("Port\0old", 8), 5, 6, 7}}, 0, "Port", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.devices);
        TMidiInput& input = *rig.input;
        input.SetDeviceID(c.startAt);
        input.SetProductName(c.value);
        EXPECT_EQ(input.DeviceID(), c.expected);
        EXPECT_EQ(input.ProductName(), c.value);
        const FakeDevice& device = c.devices[c.expected];
        EXPECT_EQ(input.ManufacturerID(), device.manufacturerId);
        EXPECT_EQ(input.ProductID(), device.productId);
        EXPECT_EQ(input.DriverVersion(), device.driverVersion);
        // And it is the device opened.
        rig.TakeCalls();
        input.Open();
        // Only the first call matters here: it carries the device number. The buffer calls that
        // follow are checked in the test of the whole sequence.
        EXPECT_EQ(rig.TakeCalls().at(0), "midiInOpen " + std::to_string(c.expected) + " 0x30000");
    }
}

// The component still holds the name of a device that has gone away: the
// search finds nothing, the names are equal, and the device number it ends on
// (the count) is refused.
TEST(MidiInput, VanishedDeviceIsAnInvalidDeviceID)
{
    Rig rig;
    rig.input->SetDeviceID(2);
    ASSERT_EQ(rig.input->ProductName(), "Synth Port");
    // The list shrinks under a live component that still has device 2 selected. The search passes
    // devices 0 and 1 and ends on 2, which equals the new count and so is out of range.
    rig.fake->SetDevices({{"USB MIDI Keyboard", 1, 101, 0x0100}, {"Loopback", 2, 202, 0x0200}});
    try {
        rig.input->SetProductName("Synth Port");
        ADD_FAILURE() << "nothing raised";
    } catch (const EMidiInputError& error) {
        EXPECT_STREQ(error.what(), "Invalid device ID");
    }
    // The refused change leaves the old number in place, even though the driver now has only
    // devices 0 and 1.
    EXPECT_EQ(rig.input->DeviceID(), 2);
    // A name nobody has and we don't hold is "not installed", as usual.
    EXPECT_THROW(rig.input->SetProductName("Loopback2"), EMidiInputError);
}

// Settings streamed from the application's form: the configured name is
// dropped without even looking at the devices; everything else is kept.
TEST(MidiInput, LoadingDropsTheConfiguredNameAndKeepsDeviceZero)
{
    struct Case {
        const char* name;
        std::vector<FakeDevice> devices;
    };
    // The second case has a device of exactly the configured name, which shows that the name is
    // dropped because of loading and not because the search failed. With no device, the same
    // setter would raise if called outside loading.
    const Case cases[] = {
        {"no such device", ThreeDevices()},
        {"such a device exists", {{"Keyboard", 1, 1, 1}, {"MPU-401", 2, 2, 2}}},
        {"no device at all", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.devices);
        TMidiInput& input = *rig.input;
        const std::string deviceZero = input.ProductName();
        rig.TakeCalls();
        // The setters between BeginLoading and EndLoading stand for the streamed settings. The
        // name is set first, so an exception there would keep the later values from being read.
        input.BeginLoading();
        EXPECT_NO_THROW(input.SetProductName("MPU-401"));
        input.SetSysexBufferSize(4096);
        input.SetSysexBufferCount(8);
        input.EndLoading();
        // An empty log proves that neither the dropped name nor the two buffer settings, nor
        // EndLoading itself, asked the driver anything.
        EXPECT_EQ(rig.TakeCalls(), CallLog{});
        EXPECT_EQ(input.ProductName(), deviceZero);
        EXPECT_EQ(input.DeviceID(), 0);
        EXPECT_EQ(input.SysexBufferCount(), 8);
        // After loading the setter searches again.
        if (c.devices.size() > 1) {
            // Device 1 is chosen because device 0 is already selected: finding it shows that the
            // search is active again.
            input.SetProductName(c.devices[1].name);
            EXPECT_EQ(input.DeviceID(), 1);
        }
    }
}

// --- open, start, stop, close ----------------------------------------------------

TEST(MidiInput, DriverCallsOfOpenStartStopAndClose)
{
    // Follows one session through the driver log and the block count. Device 1 and two small
    // buffers are set first, so that the device number shows in the log and the list of header
    // calls stays short.
    const std::size_t blocks = LockedBlocksInUse();
    Rig rig;
    TMidiInput& input = *rig.input;
    input.SetDeviceID(1);
    input.SetSysexBufferSize(32);
    input.SetSysexBufferCount(2);
    rig.TakeCalls();

    input.Open();
    // Both headers are prepared before the first is queued, and no midiInStart appears: input
    // begins with Start, not with Open.
    EXPECT_EQ(rig.TakeCalls(), (CallLog{"midiInOpen 1 0x30000", HeaderCall("midiInPrepareHeader", 0),
                                      HeaderCall("midiInPrepareHeader", 1), HeaderCall("midiInAddBuffer", 0),
                                      HeaderCall("midiInAddBuffer", 1)}));
    EXPECT_EQ(input.State(), isOpen);
    EXPECT_EQ(input.Error(), 0);
    EXPECT_NE(input.DeviceHandle(), nullptr);
    ASSERT_NE(input.EventRing(), nullptr);
    EXPECT_EQ(input.EventRing()->Capacity, 1024);
    ASSERT_NE(input.CallbackRecord(), nullptr);
    // The callback works from this record alone, so it must point to the ring that the component
    // reads and to the window target that Pump serves.
    EXPECT_EQ(input.CallbackRecord()->Ring, input.EventRing());
    EXPECT_EQ(input.CallbackRecord()->NotifyWindow, input.NotifyWindow().Target());
    EXPECT_EQ(input.SysexHeaderCount(), 2u);
    EXPECT_EQ(rig.fake->QueuedHeaders(), 2u);
    // Ring (record and array), callback record, two headers of two blocks.
    EXPECT_EQ(LockedBlocksInUse(), blocks + 2 + 1 + 4);

    input.Start();
    // Start and Stop come to one driver call each. Stop leaves the device open and the buffers
    // with the driver.
    EXPECT_EQ(rig.TakeCalls(), CallLog{"midiInStart"});
    EXPECT_TRUE(rig.fake->IsStarted());
    input.Stop();
    EXPECT_EQ(rig.TakeCalls(), CallLog{"midiInStop"});
    EXPECT_FALSE(rig.fake->IsStarted());

    input.Close();
    // The reset has to come first: it makes the driver return the queued buffers, and a header
    // still in its queue can't be unprepared. The device is closed last, when no buffer is left
    // with it.
    EXPECT_EQ(rig.TakeCalls(), (CallLog{"midiInReset", HeaderCall("midiInUnprepareHeader", 0),
                                      HeaderCall("midiInUnprepareHeader", 1), "midiInClose"}));
    EXPECT_EQ(input.State(), isClosed);
    EXPECT_EQ(input.DeviceHandle(), nullptr);
    EXPECT_EQ(input.EventRing(), nullptr);
    EXPECT_EQ(input.SysexHeaderCount(), 0u);
    EXPECT_FALSE(rig.fake->IsOpen());
    // The callback record stays for the next Open.
    EXPECT_NE(input.CallbackRecord(), nullptr);
    // Of the seven blocks held while open, the ring's two and the headers' four are gone; the one
    // left is the callback record.
    EXPECT_EQ(LockedBlocksInUse(), blocks + 1);

    // And opens again the same way.
    input.Open();
    // Names alone are compared, since the new headers may lie at other addresses than the first
    // ones and so get other numbers in the log.
    EXPECT_EQ(CallNames(rig.TakeCalls()),
              (CallLog{"midiInOpen", "midiInPrepareHeader", "midiInPrepareHeader", "midiInAddBuffer",
                     "midiInAddBuffer"}));
    EXPECT_EQ(input.State(), isOpen);
    // Destroys the component while it is open. The callback record, kept across Close, must go now
    // too, which brings the count back to its start. The component owns the fake, so rig.fake
    // can't be used after this.
    rig.input.reset();
    EXPECT_EQ(LockedBlocksInUse(), blocks);
}

// Buffers need both a size and a count above zero. With either at zero Open still succeeds, but
// prepares and queues no header, and system-exclusive data has nowhere to go.
TEST(MidiInput, NoSysexBuffersWhenSizeOrCountIsZero)
{
    struct Case {
        std::uint16_t size, count;
    };
    // One zero at a time, then both, so that neither test for zero can hide behind the other.
    for (const Case c : {Case{0, 16}, Case{4096, 0}, Case{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.count));
        Rig rig;
        rig.input->SetSysexBufferSize(c.size);
        rig.input->SetSysexBufferCount(c.count);
        rig.TakeCalls();
        rig.input->Open();
        EXPECT_EQ(rig.TakeCalls(), CallLog{"midiInOpen 0 0x30000"});
        EXPECT_EQ(rig.input->State(), isOpen);
        rig.input->Start();
        // The result is the number of buffers the driver filled. With an empty queue the three
        // bytes are lost at the driver and the component is not involved.
        EXPECT_EQ(rig.fake->SendSysex({0xF0, 0x01, 0xF7}), 0u);  // nothing to receive it
        rig.input->Close();
        // The component is closed while started, and there is no midiInStop: the reset ends the
        // input as well. With no headers nothing lies between reset and close.
        EXPECT_EQ(rig.TakeCalls(), (CallLog{"midiInStart", "midiInReset", "midiInClose"}));
    }
}

// A driver that writes its log somewhere that outlives it, so that what the
// component's destructor did to it can be read afterwards.
class OutlivedFake : public FakeMidiInDriver {
public:
    using FakeMidiInDriver::FakeMidiInDriver;
    // Runs when the component lets go of its driver, after the component's last driver call, so
    // the copy includes the whole closing sequence.
    ~OutlivedFake() override
    {
        if (lastCalls)
            *lastCalls = Calls();
    }
    // Shared with the test, which reads the log after the fake is destroyed. Left unset, nothing
    // is copied.
    std::shared_ptr<CallLog> lastCalls;
};

// Destroying a component must do the same as Close, whatever state it is in, and must make no
// driver call when there is nothing open.
TEST(MidiInput, DestructorClosesWhatIsOpenAndReleasesEverything)
{
    struct Case {
        const char* name;
        std::function<void(TMidiInput&)> before;
        CallLog calls;
    };
    // One log serves the open, started and stopped cases alike, because closing goes straight to
    // the reset without a midiInStop.
    const CallLog closing{"midiInReset", HeaderCall("midiInUnprepareHeader", 0),
                        HeaderCall("midiInUnprepareHeader", 1), "midiInClose"};
    const std::vector<Case> cases = {
        {"never opened", [](TMidiInput&) {}, {}},
        {"open", [](TMidiInput& m) { m.Open(); }, closing},
        {"started", [](TMidiInput& m) { m.Open(); m.Start(); }, closing},
        {"stopped", [](TMidiInput& m) { m.Open(); m.Start(); m.Stop(); }, closing},
        {"closed", [](TMidiInput& m) { m.Open(); m.Close(); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t blocks = LockedBlocksInUse();
        auto lastCalls = std::make_shared<CallLog>();
        {
            // This scope ends before the checks, since what they look at is produced by the rig's
            // destruction.
            InputRig<OutlivedFake> rig;
            rig.fake->lastCalls = lastCalls;
            rig.input->SetSysexBufferCount(2);
            c.before(*rig.input);
            // Empties the log of construction and of the calls made by before; what the fake hands
            // over at its end is then the destructor's work alone.
            rig.TakeCalls();
        }
        EXPECT_EQ(*lastCalls, c.calls);
        EXPECT_EQ(LockedBlocksInUse(), blocks);
    }
}

// A second Open must keep the running session: the same ring, handle and blocks, and no driver
// call. A new ring would cut the callback off from its reader, and a reset would end the input.
TEST(MidiInput, OpenWhileOpenDoesNothing)
{
    Rig rig;
    TMidiInput& input = *rig.input;
    input.Open();
    input.Start();
    TEventRing* const ring = input.EventRing();
    const HMIDIIN handle = input.DeviceHandle();
    // Counted with the device already open, so a second set of ring or buffers would raise the
    // number.
    const std::size_t blocks = LockedBlocksInUse();
    rig.TakeCalls();

    input.Open();
    EXPECT_EQ(rig.TakeCalls(), CallLog{});
    EXPECT_EQ(input.State(), isOpen);
    EXPECT_EQ(input.EventRing(), ring);
    EXPECT_EQ(input.DeviceHandle(), handle);
    EXPECT_EQ(LockedBlocksInUse(), blocks);
    EventSink sink;
    sink.Attach(input);
    // Delivered without another Start, so the input that was started before the second Open is
    // still running and still connected to the handler.
    ASSERT_TRUE(rig.fake->SendShort(0x90));
    rig.Pump();
    EXPECT_EQ(sink.events.size(), 1u);
}

// A ring that can't be made is a failure of Open like any other, reported
// only through State: before the device is even asked.
TEST(MidiInput, CapacityWithoutARingMakesOpenFailSilently)
{
    // Covers an empty ring, the first value above the limit, and larger ones up to the top of the
    // 16-bit range. The sum is cast back because the addition is done in int.
    for (std::uint16_t capacity : {std::uint16_t{0}, std::uint16_t(kMaxRingCapacity + 1), std::uint16_t{5462},
                                   std::uint16_t{0xFFFF}}) {
        SCOPED_TRACE(capacity);
        const std::size_t blocks = LockedBlocksInUse();
        Rig rig;
        TMidiInput& input = *rig.input;
        // The setter takes any value without complaint; an impossible one shows at Open.
        input.SetCapacity(capacity);
        rig.TakeCalls();
        EXPECT_NO_THROW(input.Open());
        EXPECT_EQ(input.State(), isClosed);
        // The driver was not asked, so there is no error code to report: a caller who looks at
        // Error alone would take this Open for a success.
        EXPECT_EQ(input.Error(), 0);
        EXPECT_EQ(input.EventRing(), nullptr);
        EXPECT_EQ(input.CallbackRecord(), nullptr);
        EXPECT_EQ(input.DeviceHandle(), nullptr);
        EXPECT_EQ(rig.TakeCalls(), CallLog{});
        // No block remains from the attempt, and the two pointers above are null, so nothing
        // half-built is left for a later Open or for the destructor.
        EXPECT_EQ(LockedBlocksInUse(), blocks);
        input.Start();
        EXPECT_EQ(rig.TakeCalls(), CallLog{});
    }
    // The largest capacity that fits opens.
    Rig rig;
    rig.input->SetCapacity(kMaxRingCapacity);
    rig.input->Open();
    EXPECT_EQ(rig.input->State(), isOpen);
    EXPECT_EQ(rig.input->EventRing()->Capacity, kMaxRingCapacity);
}

// A driver refusal must raise nothing, leave the code in Error and free what Open had made so far.
// The component stays usable and can open another device.
TEST(MidiInput, OpenOfAHeldDeviceIsSilentAndStartDoesNothing)
{
    const std::size_t blocks = LockedBlocksInUse();
    Rig rig;
    TMidiInput& input = *rig.input;
    rig.fake->HoldDevice(0);
    rig.TakeCalls();
    EXPECT_NO_THROW(input.Open());
    // The error's text is had and dropped.
    EXPECT_EQ(rig.TakeCalls(), (CallLog{"midiInOpen 0 0x30000", "midiInGetErrorText 4"}));
    EXPECT_EQ(input.State(), isClosed);
    EXPECT_EQ(input.Error(), MMSYSERR_ALLOCATED);
    EXPECT_EQ(input.DeviceHandle(), nullptr);
    // Compared with the count from before the rig, so the callback record is gone as well. That
    // differs from Close after a successful Open, which keeps it.
    EXPECT_EQ(LockedBlocksInUse(), blocks);
    EXPECT_NO_THROW(input.Start());
    EXPECT_EQ(rig.TakeCalls(), CallLog{});
    // Another device still opens.
    input.SetDeviceID(1);
    input.Open();
    EXPECT_EQ(input.State(), isOpen);
    // The successful Open clears the code left by the refused one, 4 (MMSYSERR_ALLOCATED), so
    // Error speaks for the latest attempt.
    EXPECT_EQ(input.Error(), 0);
}

// These calls must be harmless in a closed component however it came to be closed, with no
// exception and no driver call.
TEST(MidiInput, StartStopCloseAndTakeOnAClosedComponentDoNothing)
{
    struct Case {
        const char* name;
        std::function<void(Rig&)> before;
    };
    const std::vector<Case> cases = {
        {"never opened", [](Rig&) {}},
        {"after a failed Open", [](Rig& r) { r.fake->HoldDevice(0); r.input->Open(); }},
        {"after Close", [](Rig& r) { r.input->Open(); r.input->Start(); r.input->Close(); }},
        {"without devices", [](Rig& r) { r.fake->SetDevices({}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.before(rig);
        // Drops what before logged, such as the failed midiInOpen or a whole session, so that the
        // empty log expected below concerns the closed component.
        rig.TakeCalls();
        TMidiInput& input = *rig.input;
        EXPECT_NO_THROW(input.Start());
        EXPECT_NO_THROW(input.Stop());
        EXPECT_NO_THROW(input.Close());
        EXPECT_EQ(input.TakeEvent(), nullptr);
        EXPECT_EQ(input.PendingCount(), 0);
        EXPECT_EQ(rig.TakeCalls(), CallLog{});
        EXPECT_EQ(input.State(), isClosed);
    }
}

// --- events ------------------------------------------------------------------------

TEST(MidiInput, ShortMessagesBecomeEventsInOrder)
{
    // A message as the driver packs it, and the three bytes that should come out. The lowest byte
    // is the status: 0x643C90 gives 0x90, then 0x3C, then 0x64.
    struct Case {
        DWORD packed, timeStamp;
        std::uint8_t status, first, second;
    };
    const Case cases[] = {
        {0x643C90, 10, 0x90, 0x3C, 0x64},   // note on, middle C
        {0x003C90, 11, 0x90, 0x3C, 0x00},   // note on, velocity 0
        {0x403C8F, 12, 0x8F, 0x3C, 0x40},   // note off, channel 16
        {0x0007C5, 13, 0xC5, 0x07, 0x00},   // program change: two bytes
        {0x0000FA, 14, 0xFA, 0x00, 0x00},   // start: one byte
        {0xAB643C90, 15, 0x90, 0x3C, 0x64}, // the top byte is not part of the message
        {0x7F7FE0, 0xFFFFFFFF, 0xE0, 0x7F, 0x7F},
    };
    Rig rig;
    TMidiInput& input = *rig.input;
    EventSink sink;
    sink.Attach(input);
    input.Open();
    input.Start();
    for (const Case& c : cases)
        ASSERT_TRUE(rig.fake->SendShort(c.packed, c.timeStamp));
    // The entries are in the ring before anything is pumped: the callback stores them while the
    // message is sent, and the notification merely tells the GUI side to look.
    EXPECT_EQ(input.PendingCount(), std::size(cases));
    rig.Pump();
    // One notification per message, but the first handler call takes them all;
    // the later notifications find nothing and call no handler.
    EXPECT_EQ(sink.handlerCalls, 1);
    ASSERT_EQ(sink.events.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const TMyMidiEvent& event = *sink.events[i];
        EXPECT_EQ(event.StatusByte, cases[i].status);
        EXPECT_EQ(event.FirstData, cases[i].first);
        EXPECT_EQ(event.SecondData, cases[i].second);
        // Time stamps pass through unchanged, including 0xFFFFFFFF, which a signed or narrower
        // field would spoil.
        EXPECT_EQ(event.TimeStamp, cases[i].timeStamp);
        EXPECT_EQ(event.SysexSize, 0);
        EXPECT_EQ(event.SysexBytes, nullptr);
    }
    EXPECT_EQ(input.PendingCount(), 0);
    EXPECT_EQ(input.TakeEvent(), nullptr);
}

// Follows system-exclusive data from the driver's buffers into events and the buffers back into
// the queue. One filled buffer makes one event, so a long block arrives in pieces, and an
// incomplete block is delivered like a complete one.
TEST(MidiInput, SystemExclusiveRoundTrip)
{
    struct Case {
        const char* name;
        std::uint16_t bufferSize;
        std::size_t blockSize;
        UINT message;
        std::vector<std::size_t> eventSizes;
    };
    // Twenty bytes in buffers of 16 make events of 16 and 4 bytes. In buffers of 8 the two queued
    // buffers take 16 bytes, and the last 4 are lost. An empty block still uses a buffer and makes
    // an event, with size 0 and no bytes.
    const Case cases[] = {
        {"fits one buffer", 16, 6, MIM_LONGDATA, {6}},
        {"fills one buffer", 16, 16, MIM_LONGDATA, {16}},
        {"spans two buffers", 16, 20, MIM_LONGDATA, {16, 4}},
        {"empty block", 16, 0, MIM_LONGDATA, {0}},
        {"incomplete block", 16, 5, MIM_LONGERROR, {5}},
        // The third part finds no queued buffer: the driver drops it.
        {"more than all buffers", 8, 20, MIM_LONGDATA, {8, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t blocks = LockedBlocksInUse();
        Rig rig;
        TMidiInput& input = *rig.input;
        EventSink sink;
        sink.Attach(input);
        input.SetSysexBufferSize(c.bufferSize);
        input.SetSysexBufferCount(2);
        input.Open();
        input.Start();
        rig.TakeCalls();

        std::vector<std::uint8_t> block(c.blockSize);
        // Rising values make a wrong offset visible. The first byte is 0x10, so the status 0xF0
        // expected below can't have been read from the data; it has to come from the kind of
        // message.
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(0x10 + i);
        EXPECT_EQ(rig.fake->SendSysex(block, 321, c.message), c.eventSizes.size());
        rig.Pump();

        ASSERT_EQ(sink.events.size(), c.eventSizes.size());
        std::size_t offset = 0;
        CallLog givenBack;
        for (std::size_t i = 0; i < c.eventSizes.size(); ++i) {
            const TMyMidiEvent& event = *sink.events[i];
            EXPECT_EQ(event.StatusByte, 0xF0);
            EXPECT_EQ(event.FirstData, 0);
            EXPECT_EQ(event.SecondData, 0);
            EXPECT_EQ(event.TimeStamp, 321u);
            ASSERT_EQ(event.SysexSize, c.eventSizes[i]);
            if (c.eventSizes[i] == 0) {
                EXPECT_EQ(event.SysexBytes, nullptr);
            } else {
                ASSERT_NE(event.SysexBytes, nullptr);
                EXPECT_EQ(std::memcmp(event.SysexBytes.get(), block.data() + offset, c.eventSizes[i]), 0);
            }
            // Keeps the place in the sent block where the next event's bytes begin: for 20 bytes
            // it goes from 0 to 16 and then to 20.
            offset += c.eventSizes[i];
            // The log must show prepare and then add for one header before the next is touched, in
            // the order in which the buffers were filled.
            givenBack.push_back(HeaderCall("midiInPrepareHeader", static_cast<int>(i)));
            givenBack.push_back(HeaderCall("midiInAddBuffer", static_cast<int>(i)));
        }
        // Each buffer went back to the driver as soon as its bytes were copied.
        EXPECT_EQ(rig.TakeCalls(), givenBack);
        EXPECT_EQ(rig.fake->QueuedHeaders(), 2u);
        // The copies are the event's own: the buffers may be refilled at once.
        if (c.blockSize > 0) {
            const std::vector<std::uint8_t> other(c.bufferSize, 0x77);
            rig.fake->SendSysex(other);
            EXPECT_EQ(sink.events[0]->SysexBytes[0], 0x10);
        }
        // The block sent just above was not pumped, so where there was one, Close meets an entry
        // that nobody has taken. It must not cost a block either, as the count at the end shows.
        input.Close();
        sink.events.clear();
        rig.input.reset();
        EXPECT_EQ(LockedBlocksInUse(), blocks);
    }
}

// The filter acts when a message arrives, not when its event is taken, so switching it must
// neither remove entries already in the ring nor bring back dropped ones.
TEST(MidiInput, SysexOnlySwitchedWhileOpen)
{
    Rig rig;
    TMidiInput& input = *rig.input;
    EventSink sink;
    sink.Attach(input);
    input.SetSysexBufferSize(16);
    input.Open();
    input.Start();
    ASSERT_TRUE(rig.fake->SendShort(0x90, 1));
    input.SetSysexOnly(true);
    EXPECT_TRUE(input.SysexOnly());
    // The callback reads its own copy of the setting in this record, so while the device is open
    // the setter has to write there as well.
    EXPECT_TRUE(input.CallbackRecord()->SysexOnly.load());
    ASSERT_TRUE(rig.fake->SendShort(0x91, 2));  // dropped by the callback
    ASSERT_EQ(rig.fake->SendSysex({0xF0, 0x42, 0xF7}, 3), 1u);
    // Switched back before anything is pumped. A filter applied on reading would let 0x91 through
    // here; three events and not four show that it was dropped on arrival.
    input.SetSysexOnly(false);
    ASSERT_TRUE(rig.fake->SendShort(0x92, 4));
    rig.Pump();
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[0]->StatusByte, 0x90);
    EXPECT_EQ(sink.events[1]->StatusByte, 0xF0);
    EXPECT_EQ(sink.events[1]->SysexSize, 3);
    EXPECT_EQ(sink.events[2]->StatusByte, 0x92);

    // Set while closed, it reaches the record at the next Open.
    input.Close();
    input.SetSysexOnly(true);
    input.Open();
    input.Start();
    ASSERT_TRUE(rig.fake->SendShort(0x93, 5));
    // Read without pumping: the message was kept out of the ring, so the reopened device had the
    // setting from the start.
    EXPECT_EQ(input.PendingCount(), 0);
}

// A driver that claims to have recorded more than the buffer holds must not
// make the component read past the buffer.
TEST(MidiInput, RecordedCountAboveTheBufferCopiesOnlyTheBuffer)
{
    std::vector<char> data = {'\xF0', '\x01', '\x02', '\xF7'};  // on the heap: ASan sees an over-read
    // A header of the test's own. It and its bytes are declared before the rig, so they outlive
    // the component and the driver, which may still hold the header after the event is made.
    MIDIHDR header{};
    header.lpData = data.data();
    header.dwBufferLength = static_cast<DWORD>(data.size());
    // 1000 bytes are claimed for a buffer of 4. The smaller number must win, so the event below
    // has 4 bytes.
    header.dwBytesRecorded = 1000;
    header.dwFlags = MHDR_DONE | MHDR_PREPARED;

    Rig rig;
    TMidiInput& input = *rig.input;
    EventSink sink;
    sink.Attach(input);
    input.Open();
    input.Start();
    ASSERT_TRUE(rig.fake->SendRaw(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(&header), 8));
    rig.Pump();
    ASSERT_EQ(sink.events.size(), 1u);
    ASSERT_EQ(sink.events[0]->SysexSize, 4);
    EXPECT_EQ(std::memcmp(sink.events[0]->SysexBytes.get(), data.data(), 4), 0);
    input.Close();
}

// Close must silence the handlers even with notifications still on their way, because these can't
// be called back from the channel and are delivered later.
TEST(MidiInput, NoHandlerIsCalledAfterClose)
{
    Rig rig;
    TMidiInput& input = *rig.input;
    EventSink sink;
    sink.Attach(input);
    // With room for two, the third of the messages below overflows, so that both kinds of
    // notification are waiting when Close comes.
    input.SetCapacity(2);
    input.SetSysexBufferSize(16);
    input.Open();
    input.Start();
    // Data and overflow notifications wait in the channel, and Close adds the
    // driver's return of the queued buffers.
    ASSERT_TRUE(rig.fake->SendShorts({0x90, 0x91, 0x92}));
    input.Close();
    rig.Pump();
    EXPECT_EQ(sink.handlerCalls, 0);
    EXPECT_EQ(sink.overflowCalls, 0);
    // The component still answers for its own messages when closed: it returns true, and so keeps
    // them from default handling, but calls no handler.
    EXPECT_TRUE(input.NotifyProc(kDataNotification));
    EXPECT_TRUE(input.NotifyProc(kOverflowNotification));
    EXPECT_EQ(sink.handlerCalls, 0);
    EXPECT_EQ(sink.overflowCalls, 0);
    EXPECT_FALSE(input.NotifyProc(0x401));  // not ours: default handling

    // Notifications left over from the last session find an empty ring after
    // the next Open and call nothing either.
    ASSERT_TRUE(NotifyPost(input.NotifyWindow().Target(), kDataNotification));
    input.Open();
    rig.Pump();
    EXPECT_EQ(sink.handlerCalls, 0);
}

// Drops are announced once per burst: the overflow notification stays
// pending until the component has taken it, and a later drop is announced
// again.
TEST(MidiInput, OverflowReachesOnOverflowOncePerBurstOfDrops)
{
    Rig rig;
    TMidiInput& input = *rig.input;
    int overflows = 0;
    input.OnOverflow = [&](TMidiInput& sender) {
        EXPECT_EQ(&sender, &input);
        ++overflows;
    };
    input.SetCapacity(2);
    input.Open();
    input.Start();
    // Two of the five fit and three are dropped, for which one overflow notification is posted. No
    // OnMidiInput handler is set, so the ring stays full through both rounds.
    ASSERT_TRUE(rig.fake->SendShorts({0x90, 0x91, 0x92, 0x93, 0x94}));
    rig.Pump();
    EXPECT_EQ(overflows, 1);
    ASSERT_TRUE(rig.fake->SendShort(0x95));
    rig.Pump();
    EXPECT_EQ(overflows, 2);
    // What the ring held is the first two, untouched; then one report of
    // the four that found no room.
    EXPECT_EQ(input.PendingCount(), 2);
    EXPECT_EQ(input.TakeEvent()->StatusByte, 0x90);
    EXPECT_EQ(input.TakeEvent()->StatusByte, 0x91);
    // The loss report becomes an event of its own once the two entries before it are taken; until
    // then PendingCount was 2 and did not include it.
    EXPECT_EQ(input.PendingCount(), 1);
    const std::unique_ptr<TMyMidiEvent> report = input.TakeEvent();
    ASSERT_TRUE(report != nullptr && report->Loss.has_value());
    // Three drops from the first burst and one from the second. Handling the notifications in
    // between did not reset the count; it runs until the report is taken.
    EXPECT_EQ(report->Loss->messages, 4u);
    EXPECT_EQ(report->StatusByte, 0);
    EXPECT_EQ(input.PendingCount(), 0);
    EXPECT_EQ(input.TakeEvent(), nullptr);
}

// System-exclusive buffers whose entries found the ring full come back to
// the driver, so that however many were refused, a long dump still finds
// every buffer queued; each refused block is counted in a loss report.
TEST(MidiInput, BuffersRefusedByAFullRingGoBackToTheDriver)
{
    Rig rig;
    TMidiInput& input = *rig.input;
    EventSink sink;
    sink.Attach(input);
    input.SetCapacity(2);
    input.Open();
    input.Start();
    ASSERT_EQ(input.State(), isOpen);
    ASSERT_EQ(rig.fake->QueuedHeaders(), 16u);
    std::uint32_t reportedBytes = 0;
    // Forty refusals against 16 buffers: if a refused buffer were not returned, the queue would be
    // empty after 16 rounds and the next block would find none.
    for (int refusal = 0; refusal < 40; ++refusal) {
        ASSERT_TRUE(rig.fake->SendShorts({0x90, 0x91}));  // the ring is full
        // The driver did fill a buffer and pass it on; the refusal happens afterwards, in the
        // callback, which finds no room in the ring.
        ASSERT_EQ(rig.fake->SendSysex({0xF0, 0x01, 0x02, 0x03, 0xF7}), 1u) << "refusal " << refusal;
        rig.Pump();
        // The two short messages, and then the report of the refused block in third place, because
        // it follows what the ring already held.
        ASSERT_EQ(sink.events.size(), 3u) << "refusal " << refusal;
        ASSERT_TRUE(sink.events[2]->Loss.has_value());
        reportedBytes += sink.events[2]->Loss->sysexBytes;
        sink.events.clear();
        ASSERT_EQ(rig.fake->QueuedHeaders(), 16u) << "refusal " << refusal;
    }
    // Forty blocks of five bytes make 200: no refused block goes unreported and none is counted
    // twice.
    EXPECT_EQ(reportedBytes, 40u * 5u);

    std::vector<std::uint8_t> dump(10000);
    // The remainder keeps the filling below 0x80, as MIDI data bytes must be; the first and last
    // bytes are then set to the start and end marks.
    for (std::size_t i = 0; i < dump.size(); ++i)
        dump[i] = static_cast<std::uint8_t>(i % 128);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    // Two entries fit at a time: each block is taken before the next comes.
    std::vector<std::uint8_t> received;
    // Cuts the dump to the default buffer size: 4096, 4096 and 1808 bytes, so the last part is the
    // short one.
    for (std::size_t offset = 0; offset < dump.size(); offset += 4096) {
        const std::size_t size = std::min<std::size_t>(4096, dump.size() - offset);
        const std::vector<std::uint8_t> part(dump.begin() + static_cast<std::ptrdiff_t>(offset),
                                             dump.begin() + static_cast<std::ptrdiff_t>(offset + size));
        ASSERT_EQ(rig.fake->SendSysex(part), 1u);
        rig.Pump();
    }
    for (const auto& event : sink.events) {
        ASSERT_FALSE(event->Loss.has_value());
        ASSERT_EQ(event->StatusByte, 0xF0);
        received.insert(received.end(), event->SysexBytes.get(), event->SysexBytes.get() + event->SysexSize);
    }
    // Compared as a condition, so that a failure reports the two sizes rather than the contents.
    EXPECT_TRUE(received == dump) << received.size() << " bytes of " << dump.size() << " arrived";
    EXPECT_EQ(rig.fake->QueuedHeaders(), 16u);
}

// The component whose notifications HandledAtThePost stands in for.
TMidiInput* g_handledAtThePost = nullptr;

// A post whose notification the GUI thread handles at once, before the
// callback goes on: what the component finds then is all it finds until the
// next notification.
bool HandledAtThePost(NotifyTarget, unsigned message) noexcept
{
    // The target is ignored and the component comes from the global, which must therefore be set
    // before this function is installed. The call runs inside the driver callback that is posting.
    g_handledAtThePost->NotifyProc(message);
    return true;
}

// The overflow notification for a refused buffer finds the buffer already
// handed over: it goes back to the driver at once, not at some later
// notification or the timer's Poll.
TEST(MidiInput, RefusedBufferIsThereWhenItsNotificationIsHandled)
{
    Rig rig;
    TMidiInput& input = *rig.input;
    int overflows = 0;
    input.OnOverflow = [&](TMidiInput&) { ++overflows; };
    input.SetCapacity(2);
    input.SetSysexBufferSize(16);
    input.SetSysexBufferCount(2);
    input.Open();
    input.Start();
    // Sent while the normal post is still installed and then not pumped, so the two entries stay
    // in the ring and the next block is sure to be refused.
    ASSERT_TRUE(rig.fake->SendShorts({0x90, 0x91}));  // the ring is full
    g_handledAtThePost = &input;
    input.CallbackRecord()->PostNotification = HandledAtThePost;
    ASSERT_EQ(rig.fake->SendSysex({0xF0, 0x01, 0xF7}), 1u);
    // Put back before the rig is destroyed, so that anything posted while the component closes
    // goes to the channel again and not straight into it.
    input.CallbackRecord()->PostNotification = NotifyPost;
    EXPECT_EQ(overflows, 1);
    // No Pump has run, so the buffer came back during the post itself. Had the callback posted
    // before handing the buffer over, the component would have found nothing and one header would
    // be queued here instead of two.
    EXPECT_EQ(rig.fake->QueuedHeaders(), 2u);
}

}  // namespace
