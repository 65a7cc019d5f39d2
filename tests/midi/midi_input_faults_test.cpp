// Driver calls that fail: the component reports each with the driver's text
// (or, in Open, silently), never crashes, never frees memory the driver may
// still write into, and otherwise gives back everything it took.
#include "driver_text.h"
#include "midi_input_rig.h"
#include "unplugging_fake.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Calls = std::vector<std::string>;
using Rig = InputRig<>;

// Notes how many locked blocks were in use when the device was let go, to
// show that the ring and the callback record outlive the device.
class BlockWatchingFake : public FakeMidiInDriver {
public:
    using FakeMidiInDriver::FakeMidiInDriver;
    MMRESULT midiInReset(HMIDIIN handle) override
    {
        blocksAtReset = LockedBlocksInUse();
        return FakeMidiInDriver::midiInReset(handle);
    }
    MMRESULT midiInClose(HMIDIIN handle) override
    {
        blocksAtClose = LockedBlocksInUse();
        return FakeMidiInDriver::midiInClose(handle);
    }
    std::size_t blocksAtReset = 0;
    std::size_t blocksAtClose = 0;
};

// --- a failing step of Open, after the device was opened --------------------------

TEST(MidiInputFaults, OpenFailingAfterTheDeviceOpenedLetsItGoBeforeFreeing)
{
    constexpr int kBuffers = 3;
    struct Case {
        const char* call;
        int failingBuffer;
    };
    const Case cases[] = {{"midiInPrepareHeader", 0}, {"midiInPrepareHeader", 1}, {"midiInPrepareHeader", 2},
                          {"midiInAddBuffer", 0},     {"midiInAddBuffer", 1},     {"midiInAddBuffer", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " of buffer " + std::to_string(c.failingBuffer));
        const std::size_t blocks = LockedBlocksInUse();
        InputRig<BlockWatchingFake> rig;
        TMidiInput& input = *rig.input;
        input.SetSysexBufferSize(64);
        input.SetSysexBufferCount(kBuffers);
        rig.fake->FailCall(c.call, MMSYSERR_NOMEM, static_cast<unsigned>(c.failingBuffer));
        rig.TakeCalls();

        EXPECT_NO_THROW(input.Open());
        EXPECT_EQ(input.State(), isClosed);
        EXPECT_EQ(input.Error(), MMSYSERR_NOMEM);
        EXPECT_EQ(input.DeviceHandle(), nullptr);
        EXPECT_EQ(input.EventRing(), nullptr);
        EXPECT_EQ(input.CallbackRecord(), nullptr);
        EXPECT_EQ(input.SysexHeaderCount(), 0u);
        EXPECT_FALSE(rig.fake->IsOpen());
        EXPECT_EQ(LockedBlocksInUse(), blocks);

        const bool prepareFailed = std::string(c.call) == "midiInPrepareHeader";
        const int prepared = prepareFailed ? c.failingBuffer : kBuffers;
        Calls expected{"midiInOpen 0 0x30000"};
        for (int i = 0; i < (prepareFailed ? c.failingBuffer + 1 : kBuffers); ++i)
            expected.push_back(HeaderCall("midiInPrepareHeader", i));
        for (int i = 0; !prepareFailed && i <= c.failingBuffer; ++i)
            expected.push_back(HeaderCall("midiInAddBuffer", i));
        expected.push_back("midiInGetErrorText 7");
        expected.push_back("midiInReset");
        for (int i = 0; i < prepared; ++i)
            expected.push_back(HeaderCall("midiInUnprepareHeader", i));
        expected.push_back("midiInClose");
        EXPECT_EQ(rig.TakeCalls(), expected);
        // The ring (two blocks) and the record were still there while the
        // driver could call back; the prepared buffers until unprepared.
        EXPECT_EQ(rig.fake->blocksAtReset, blocks + 3 + 2 * prepared);
        EXPECT_EQ(rig.fake->blocksAtClose, blocks + 3);

        // Nothing is left behind that spoils the next attempt.
        input.Open();
        EXPECT_EQ(input.State(), isOpen);
        EXPECT_EQ(input.Error(), 0);
        EXPECT_EQ(input.SysexHeaderCount(), static_cast<std::size_t>(kBuffers));
        rig.input.reset();
        EXPECT_EQ(LockedBlocksInUse(), blocks);
    }
}

// --- a failing Close, and the retries that follow -------------------------------------

struct CloseFailure {
    const char* call;
    unsigned skip;             // which occurrence during Close fails
    int headersFreedByClose;   // unprepared (and so freed) before the refusal
    Calls retry;               // what the next Open (or the destructor) does first
};

const CloseFailure kCloseFailures[] = {
    {"midiInReset", 0, 0, {"midiInReset", "midiInUnprepareHeader", "midiInUnprepareHeader", "midiInClose"}},
    {"midiInUnprepareHeader", 0, 0,
     {"midiInReset", "midiInUnprepareHeader", "midiInUnprepareHeader", "midiInClose"}},
    {"midiInUnprepareHeader", 1, 1, {"midiInReset", "midiInUnprepareHeader", "midiInClose"}},
    {"midiInClose", 0, 2, {"midiInReset", "midiInClose"}},
};

void PrintTo(const CloseFailure& c, std::ostream* os)
{
    *os << c.call << " #" << c.skip + 1;
}

class CloseFailures : public ::testing::TestWithParam<CloseFailure> {
protected:
    // Opens two buffers' worth, makes the given call of Close fail once, and
    // checks what the failed Close left.
    void OpenAndFailClose(Rig& rig, std::size_t blocks)
    {
        const CloseFailure& c = GetParam();
        TMidiInput& input = *rig.input;
        EventSink().Attach(input);
        input.SetSysexBufferSize(16);
        input.SetSysexBufferCount(2);
        input.Open();
        input.Start();
        ASSERT_EQ(input.State(), isOpen);
        const std::size_t openBlocks = LockedBlocksInUse();
        ASSERT_EQ(openBlocks, blocks + 3 + 4);
        rig.fake->FailCall(c.call, MIDIERR_STILLPLAYING, c.skip);
        try {
            input.Close();
            ADD_FAILURE() << "nothing raised";
        } catch (const EMidiInputError& error) {
            EXPECT_EQ(std::string(error.what()), DriverText(MIDIERR_STILLPLAYING));
        }
        EXPECT_EQ(input.State(), isClosed);
        EXPECT_EQ(input.Error(), MIDIERR_STILLPLAYING);
        EXPECT_NE(input.DeviceHandle(), nullptr);
        EXPECT_NE(input.EventRing(), nullptr);
        EXPECT_NE(input.CallbackRecord(), nullptr);
        EXPECT_EQ(input.SysexHeaderCount(), 2u - c.headersFreedByClose);
        EXPECT_EQ(LockedBlocksInUse(), openBlocks - 2 * c.headersFreedByClose);
        EXPECT_TRUE(rig.fake->IsOpen());
        // The driver may still call: it finds the memory in place, and no
        // handler runs for a closed component.
        rig.fake->SendShort(0x90);
        rig.Pump();
        EXPECT_EQ(input.PendingCount(), 0);
        rig.TakeCalls();
    }

    struct EventSink {
        void Attach(TMidiInput& input)
        {
            input.OnMidiInput = [](TMidiInput&) { ADD_FAILURE() << "handler called while closed"; };
        }
    };
};

TEST_P(CloseFailures, NextOpenRetriesAndThenOpens)
{
    const std::size_t blocks = LockedBlocksInUse();
    Rig rig;
    OpenAndFailClose(rig, blocks);
    rig.input->Open();
    const Calls calls = CallNames(rig.TakeCalls());
    const Calls& retry = GetParam().retry;
    ASSERT_GE(calls.size(), retry.size());
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(retry.size())), retry);
    EXPECT_EQ(calls.at(retry.size()), "midiInOpen");
    EXPECT_EQ(rig.input->State(), isOpen);
    EXPECT_EQ(rig.input->Error(), 0);
    EXPECT_EQ(LockedBlocksInUse(), blocks + 3 + 4);
    rig.input.reset();
    EXPECT_EQ(LockedBlocksInUse(), blocks);
}

// A driver that refuses again keeps the device, and everything it may write
// into, for the rest of the process; the component goes on without them. Here
// the driver still holds the device it refused to let go, so opening it again
// is refused, silently, and nothing more is kept than the refused device's.
TEST_P(CloseFailures, FailedRetryLeavesTheDeviceToTheDriver)
{
    const std::size_t blocks = LockedBlocksInUse();
    Rig rig;
    OpenAndFailClose(rig, blocks);
    const std::size_t heldBlocks = LockedBlocksInUse();
    HMIDIIN const handle = rig.input->DeviceHandle();
    rig.fake->FailCall("midiInReset", MIDIERR_NOTREADY);
    EXPECT_NO_THROW(rig.input->Open());
    EXPECT_EQ(rig.TakeCalls(), (Calls{"midiInReset", "midiInOpen 0 0x30000", "midiInGetErrorText 4"}));
    EXPECT_EQ(rig.input->State(), isClosed);
    EXPECT_EQ(rig.input->Error(), MMSYSERR_ALLOCATED);
    EXPECT_EQ(rig.input->DeviceHandle(), nullptr);
    EXPECT_NE(rig.input->DeviceHandle(), handle);
    EXPECT_EQ(LockedBlocksInUse(), heldBlocks);
    EXPECT_NO_THROW(rig.input->Start());
    EXPECT_EQ(rig.TakeCalls(), Calls{});
    // The driver may still call back into what it was left.
    rig.fake->SendShort(0x90);
    rig.Pump();
    // Left is left: destroying the component frees none of it.
    rig.input.reset();
    EXPECT_EQ(LockedBlocksInUse(), heldBlocks);
}

TEST_P(CloseFailures, DestructorRetries)
{
    const std::size_t blocks = LockedBlocksInUse();
    Rig rig;
    OpenAndFailClose(rig, blocks);
    rig.input.reset();
    EXPECT_EQ(LockedBlocksInUse(), blocks);
}

INSTANTIATE_TEST_SUITE_P(Calls, CloseFailures, ::testing::ValuesIn(kCloseFailures),
                         [](const ::testing::TestParamInfo<CloseFailure>& info) {
                             return std::string(info.param.call) + "_" + std::to_string(info.param.skip);
                         });

// --- giving a system-exclusive buffer back ----------------------------------------------

// The block whose buffer the driver refuses is delivered, its bytes copied
// before the buffer was offered back; the refusal is raised by the next take,
// once, and the entries behind the block are still delivered. The buffer
// stays with the component, unqueued, until Close.
TEST(MidiInputFaults, TakeEventFailureDeliversTheBlockAndRaisesAfterIt)
{
    struct Case {
        const char* call;
        Calls failedAttempt;
    };
    const Case cases[] = {
        {"midiInPrepareHeader", {HeaderCall("midiInPrepareHeader", 0)}},
        {"midiInAddBuffer", {HeaderCall("midiInPrepareHeader", 0), HeaderCall("midiInAddBuffer", 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const std::size_t blocks = LockedBlocksInUse();
        Rig rig;
        TMidiInput& input = *rig.input;
        input.SetSysexBufferSize(16);
        input.SetSysexBufferCount(2);
        input.Open();
        input.Start();
        ASSERT_EQ(rig.fake->SendSysex({0xF0, 0x43, 0x10, 0xF7}, 55), 1u);
        ASSERT_TRUE(rig.fake->SendShort(0x90, 56));
        ASSERT_EQ(rig.fake->SendSysex({0xF0, 0x44, 0xF7}, 57), 1u);
        rig.TakeCalls();
        rig.fake->FailCall(c.call, MIDIERR_NOTREADY);
        auto event = input.TakeEvent();
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->StatusByte, 0xF0);
        EXPECT_EQ(event->TimeStamp, 55u);
        ASSERT_EQ(event->SysexSize, 4);
        EXPECT_EQ(event->SysexBytes[1], 0x43);
        EXPECT_EQ(event->SysexBytes[2], 0x10);
        EXPECT_EQ(rig.TakeCalls(), c.failedAttempt);
        EXPECT_EQ(input.Error(), MIDIERR_NOTREADY);
        // The two entries behind it, and the error still to be raised.
        EXPECT_EQ(input.PendingCount(), 3);
        EXPECT_EQ(rig.fake->QueuedHeaders(), 0u);

        try {
            (void)input.TakeEvent();
            ADD_FAILURE() << "nothing raised";
        } catch (const EMidiInputError& error) {
            EXPECT_EQ(std::string(error.what()), DriverText(MIDIERR_NOTREADY));
        }
        EXPECT_EQ(rig.TakeCalls(), Calls{"midiInGetErrorText 67"});
        EXPECT_EQ(input.Error(), MIDIERR_NOTREADY);
        EXPECT_EQ(input.PendingCount(), 2);

        event = input.TakeEvent();
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->StatusByte, 0x90);
        EXPECT_EQ(event->TimeStamp, 56u);
        event = input.TakeEvent();
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->StatusByte, 0xF0);
        EXPECT_EQ(event->TimeStamp, 57u);
        ASSERT_EQ(event->SysexSize, 3);
        EXPECT_EQ(event->SysexBytes[1], 0x44);
        EXPECT_EQ(input.Error(), 0);
        EXPECT_EQ(rig.TakeCalls(),
                  (Calls{HeaderCall("midiInPrepareHeader", 1), HeaderCall("midiInAddBuffer", 1)}));
        EXPECT_EQ(rig.fake->QueuedHeaders(), 1u);
        EXPECT_EQ(input.TakeEvent(), nullptr);
        EXPECT_EQ(input.PendingCount(), 0);
        // Later input keeps coming, and Close gives back both buffers.
        ASSERT_TRUE(rig.fake->SendShort(0x80, 58));
        EXPECT_EQ(input.TakeEvent()->TimeStamp, 58u);
        input.Stop();
        input.Close();
        EXPECT_EQ(input.Error(), 0);
        rig.input.reset();
        EXPECT_EQ(LockedBlocksInUse(), blocks);
    }
}

// Nothing on the notification path catches: the refusal leaves the handler
// and the channel's dispatch, after the handler has had the block. It is
// raised by the handler's next take or, when the handler takes no more, by
// Poll once the handler has returned; once either way. The next notification
// delivers what came after.
TEST(MidiInputFaults, TakeEventFailureLeavesTheNotificationPath)
{
    struct Case {
        const char* name;
        bool takesAll;  // or one per call
    };
    for (const Case& c : {Case{"takes until none waits", true}, Case{"takes one per call", false}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        TMidiInput& input = *rig.input;
        std::vector<std::uint8_t> taken;
        input.OnMidiInput = [&](TMidiInput& sender) {
            do {
                taken.push_back(sender.TakeEvent()->StatusByte);
            } while (c.takesAll && sender.PendingCount() > 0);
        };
        input.SetSysexBufferSize(16);
        input.Open();
        input.Start();
        ASSERT_EQ(rig.fake->SendSysex({0xF0, 0xF7}), 1u);
        rig.fake->FailCall("midiInAddBuffer", MMSYSERR_ERROR);
        EXPECT_THROW(rig.Pump(), EMidiInputError);
        EXPECT_EQ(taken, std::vector<std::uint8_t>{0xF0});
        EXPECT_EQ(input.PendingCount(), 0);
        EXPECT_NO_THROW(input.Poll());
        ASSERT_TRUE(rig.fake->SendShort(0x90));
        EXPECT_NO_THROW(rig.Pump());
        EXPECT_EQ(taken, (std::vector<std::uint8_t>{0xF0, 0x90}));
    }
}

// A device that was unplugged refuses to be reset and closed. Its handle and
// the memory it may write into are left to the driver, and the next Open
// opens the selected device with memory of its own.
TEST(MidiInputFaults, UnpluggedDeviceIsLeftToItsDriverAndTheNextOpens)
{
    const std::size_t blocks = LockedBlocksInUse();
    InputRig<UnpluggingFake> rig;
    TMidiInput& input = *rig.input;
    std::vector<DWORD> taken;
    input.OnMidiInput = [&](TMidiInput& sender) {
        while (sender.PendingCount() > 0)
            taken.push_back(sender.TakeEvent()->TimeStamp);
    };
    input.SetSysexBufferSize(16);
    input.SetSysexBufferCount(2);
    input.Open();
    input.Start();
    ASSERT_EQ(input.State(), isOpen);
    HMIDIIN const unplugged = input.DeviceHandle();
    const TEventRing* const oldRing = input.EventRing();
    rig.fake->unplug(unplugged);
    rig.TakeCalls();

    EXPECT_THROW(input.Stop(), EMidiInputError);
    try {
        input.Close();
        ADD_FAILURE() << "nothing raised";
    } catch (const EMidiInputError& error) {
        EXPECT_EQ(std::string(error.what()), DriverText(MMSYSERR_NODRIVER));
    }
    EXPECT_EQ(input.State(), isClosed);
    input.SetDeviceID(1);
    rig.TakeCalls();
    input.Open();
    const Calls calls = CallNames(rig.TakeCalls());
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 2), (Calls{"midiInReset", "midiInOpen"}));
    EXPECT_EQ(input.State(), isOpen);
    EXPECT_EQ(input.Error(), 0);
    EXPECT_NE(input.DeviceHandle(), unplugged);
    EXPECT_NE(input.EventRing(), oldRing);
    EXPECT_EQ(rig.fake->QueuedHeaders(), 2u);
    // The old device's memory stays; the new one has its own.
    EXPECT_EQ(LockedBlocksInUse(), blocks + 2 * (3 + 4));

    input.Start();
    ASSERT_TRUE(rig.fake->SendShort(0x90, 71));
    rig.Pump();
    EXPECT_EQ(taken, std::vector<DWORD>{71});
    // The new device closes and reopens as usual.
    input.Stop();
    input.Close();
    EXPECT_EQ(input.Error(), 0);
    input.Open();
    EXPECT_EQ(input.State(), isOpen);
    rig.input.reset();
    EXPECT_EQ(LockedBlocksInUse(), blocks + 3 + 4);
}

// --- error texts -----------------------------------------------------------------------

TEST(MidiInputFaults, ErrorTextFallsBackWhenTheDriverHasNoText)
{
    struct Case {
        const char* name;
        MMRESULT code;
        bool textCallFails;
        std::string message;
    };
    const Case cases[] = {
        {"known code", MMSYSERR_NOTENABLED, false, "The MIDI driver could not enable the device."},
        {"code without a text", 1234, false, "Specified error number is out of range"},
        {"text call fails", MMSYSERR_NOTENABLED, true, "Specified error number is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.input->Open();
        rig.fake->FailCall("midiInStart", c.code);
        if (c.textCallFails)
            rig.fake->FailCall("midiInGetErrorText", MMSYSERR_BADERRNUM);
        try {
            rig.input->Start();
            ADD_FAILURE() << "nothing raised";
        } catch (const EMidiInputError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(rig.input->Error(), static_cast<std::uint16_t>(c.code));
        EXPECT_EQ(rig.fake->CallCount("midiInGetErrorText"), 1u);
    }
}

// A driver whose text fills the whole buffer, terminating zero missing: the
// message stops at the buffer's end.
TEST(MidiInputFaults, ErrorTextIsBoundedByItsBuffer)
{
    class LongTextFake : public FakeMidiInDriver {
    public:
        using FakeMidiInDriver::FakeMidiInDriver;
        MMRESULT midiInGetErrorText(MMRESULT, char* text, UINT textSize) override
        {
            std::memset(text, 'x', textSize);
            return MMSYSERR_NOERROR;
        }
    };
    InputRig<LongTextFake> rig;
    rig.input->Open();
    rig.fake->FailCall("midiInStop", MMSYSERR_ERROR);
    try {
        rig.input->Stop();
        ADD_FAILURE() << "nothing raised";
    } catch (const EMidiInputError& error) {
        EXPECT_EQ(std::string(error.what()), std::string(127, 'x'));
    }
}

// --- every driver call of a whole session, failing in turn ------------------------------

// One session as an application runs it; each step's error is noted and the
// session goes on, as the application does after showing the message.
struct SessionFault {
    const char* name;
    const char* call;
    unsigned skip;
    unsigned times;  // 0: from then on
    MMRESULT code;
    bool closeInSession;
    std::vector<std::pair<std::string, MMRESULT>> raised;  // step and code, in order
    bool opened;
    std::size_t events;      // events the application received
    std::size_t blocksKept;  // locked blocks the destroyed component must leave to the driver
    const char* alsoFailing = "";  // a second call that fails once
};

const SessionFault kSessionFaults[] = {
    {"no failure", "", 0, 1, 0, true, {}, true, 2, 0},
    {"open", "midiInOpen", 0, 1, MMSYSERR_ALLOCATED, true, {}, false, 0, 0},
    {"open: bad device", "midiInOpen", 0, 1, MMSYSERR_BADDEVICEID, true, {}, false, 0, 0},
    {"open: first prepare", "midiInPrepareHeader", 0, 1, MMSYSERR_NOMEM, true, {}, false, 0, 0},
    {"open: second prepare", "midiInPrepareHeader", 1, 1, MMSYSERR_NOMEM, true, {}, false, 0, 0},
    {"open: first add", "midiInAddBuffer", 0, 1, MMSYSERR_INVALPARAM, true, {}, false, 0, 0},
    {"open: second add", "midiInAddBuffer", 1, 1, MMSYSERR_INVALPARAM, true, {}, false, 0, 0},
    // The device won't be let go: Open keeps it, and the destructor retries.
    {"open: add, and the clean-up's reset", "midiInAddBuffer", 1, 1, MMSYSERR_INVALPARAM, true, {}, false, 0, 0,
     "midiInReset"},
    {"open: prepare, and the clean-up's close", "midiInPrepareHeader", 1, 1, MMSYSERR_NOMEM, true, {}, false, 0,
     0, "midiInClose"},
    {"start", "midiInStart", 0, 1, MMSYSERR_ERROR, true, {{"Start", MMSYSERR_ERROR}}, true, 0, 0},
    // The block is delivered; the refusal leaves the handler before the
    // message behind it is taken, and Close drops that one.
    {"take: prepare", "midiInPrepareHeader", 2, 1, MIDIERR_NOTREADY, true, {{"Take", MIDIERR_NOTREADY}}, true, 1,
     0},
    {"take: add", "midiInAddBuffer", 2, 1, MIDIERR_NOTREADY, true, {{"Take", MIDIERR_NOTREADY}}, true, 1, 0},
    {"take: every add", "midiInAddBuffer", 2, 0, MIDIERR_NOTREADY, true, {{"Take", MIDIERR_NOTREADY}}, true, 1,
     0},
    {"stop", "midiInStop", 0, 1, MMSYSERR_INVALHANDLE, true, {{"Stop", MMSYSERR_INVALHANDLE}}, true, 2, 0},
    {"close: reset", "midiInReset", 0, 1, MMSYSERR_ERROR, true, {{"Close", MMSYSERR_ERROR}}, true, 2, 0},
    {"close: first unprepare", "midiInUnprepareHeader", 0, 1, MIDIERR_STILLPLAYING, true,
     {{"Close", MIDIERR_STILLPLAYING}}, true, 2, 0},
    {"close: second unprepare", "midiInUnprepareHeader", 1, 1, MIDIERR_STILLPLAYING, true,
     {{"Close", MIDIERR_STILLPLAYING}}, true, 2, 0},
    {"close: close", "midiInClose", 0, 1, MIDIERR_STILLPLAYING, true, {{"Close", MIDIERR_STILLPLAYING}}, true, 2,
     0},
    // The driver never lets go: what it may write into stays allocated.
    {"close and destroy: every reset", "midiInReset", 0, 0, MMSYSERR_ERROR, true, {{"Close", MMSYSERR_ERROR}},
     true, 2, 2 + 1 + 4},
    {"close and destroy: every unprepare", "midiInUnprepareHeader", 0, 0, MMSYSERR_ERROR, true,
     {{"Close", MMSYSERR_ERROR}}, true, 2, 2 + 1 + 4},
    {"close and destroy: every close", "midiInClose", 0, 0, MMSYSERR_ERROR, true, {{"Close", MMSYSERR_ERROR}},
     true, 2, 2 + 1},
    // Destroyed while open: the destructor is the only one to let go.
    {"destroy: no failure", "", 0, 1, 0, false, {}, true, 2, 0},
    {"destroy: reset", "midiInReset", 0, 1, MMSYSERR_ERROR, false, {}, true, 2, 2 + 1 + 4},
    {"destroy: second unprepare", "midiInUnprepareHeader", 1, 1, MMSYSERR_ERROR, false, {}, true, 2, 2 + 1 + 2},
    {"destroy: close", "midiInClose", 0, 1, MMSYSERR_ERROR, false, {}, true, 2, 2 + 1},
    // A text that can't be had still makes a message.
    {"start, without a text", "midiInStart", 0, 1, 4321, true, {{"Start", 4321}}, true, 0, 0},
};

void PrintTo(const SessionFault& f, std::ostream* os)
{
    *os << f.name;
}

class SessionFaults : public ::testing::TestWithParam<SessionFault> {};

TEST_P(SessionFaults, ReportsExactlyAndReleasesWhatTheDriverGaveBack)
{
    const SessionFault& f = GetParam();
    const std::size_t blocks = LockedBlocksInUse();
    std::vector<std::pair<std::string, std::string>> raised;
    std::vector<std::unique_ptr<TMyMidiEvent>> events;
    {
        Rig rig;
        TMidiInput& input = *rig.input;
        input.OnMidiInput = [&](TMidiInput& sender) {
            while (sender.PendingCount() > 0)
                events.push_back(sender.TakeEvent());
        };
        input.SetSysexBufferSize(16);
        input.SetSysexBufferCount(2);
        if (*f.call)
            rig.fake->FailCall(f.call, f.code, f.skip, f.times);
        if (*f.alsoFailing)
            rig.fake->FailCall(f.alsoFailing, MMSYSERR_ERROR);

        const std::vector<std::pair<std::string, std::function<void()>>> steps = {
            {"Open", [&] { input.Open(); }},
            {"Start", [&] { input.Start(); }},
            {"Deliver",
             [&] {
                 rig.fake->SendSysex({0xF0, 0x7E, 0x7F, 0xF7}, 1);
                 rig.fake->SendShort(0x643C90, 2);
             }},
            {"Take", [&] { rig.Pump(); }},
            {"Stop", [&] { input.Stop(); }},
            {"Close", [&] { if (f.closeInSession) input.Close(); }},
        };
        for (const auto& [step, run] : steps) {
            try {
                run();
            } catch (const EMidiInputError& error) {
                raised.emplace_back(step, error.what());
            }
        }
        ASSERT_EQ(events.size(), f.events);
        if (f.events >= 1) {
            EXPECT_EQ(events[0]->SysexSize, 4);
        }
        if (f.events == 2) {
            EXPECT_EQ(events[1]->StatusByte, 0x90);
        }
        if (!f.opened) {
            // Silent: nothing raised, and the reason is in Error.
            EXPECT_EQ(input.State(), isClosed);
            EXPECT_EQ(input.Error(), static_cast<std::uint16_t>(f.code));
            EXPECT_EQ(input.EventRing() == nullptr, !*f.alsoFailing);
        }
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& [step, code] : f.raised)
        expected.emplace_back(step, DriverText(code));
    EXPECT_EQ(raised, expected);
    EXPECT_EQ(LockedBlocksInUse(), blocks + f.blocksKept);
}

INSTANTIATE_TEST_SUITE_P(Calls, SessionFaults, ::testing::ValuesIn(kSessionFaults),
                         [](const ::testing::TestParamInfo<SessionFault>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
