// The component on the GUI thread when memory runs out: whatever it had taken
// from the callback before the failure is still there on the next pass. A
// binary of its own: it replaces the process's operator new.
#include "midi_input_rig.h"

#include "failing_allocations.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace {

// The fake's own bookkeeping (its call log) allocates: the driver is
// exempted, so that what fails is the component.
class DriverWithMemory : public FakeMidiInDriver {
public:
    using FakeMidiInDriver::FakeMidiInDriver;
    MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override
    {
        const AllocationsAllowed allowed;
        return FakeMidiInDriver::midiInPrepareHeader(handle, header, headerSize);
    }
    MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override
    {
        const AllocationsAllowed allowed;
        return FakeMidiInDriver::midiInAddBuffer(handle, header, headerSize);
    }
};

using Rig = InputRig<DriverWithMemory>;

// A device's going away is said once: a pass that has no memory for the event
// must leave the report where it was, in the record or in the ring, for the
// next pass to say.
TEST(MidiInputWithoutMemory, LossReportWaitsForTheNextPass)
{
    struct Case {
        const char* name;
        bool entryAfter;  // a message after the loss: the report is an entry in the ring
    };
    const Case cases[] = {{"report in the record", false}, {"report in the ring", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        TMidiInput& input = *rig.input;
        std::vector<std::unique_ptr<TMyMidiEvent>> events;
        int failedPasses = 0;
        // As the window takes: a pass without memory ends, and the next
        // notification or the timer's Poll tries again. The first pass has
        // no memory.
        input.OnMidiInput = [&](TMidiInput& sender) {
            while (sender.PendingCount() > 0) {
                std::unique_ptr<TMyMidiEvent> event;
                try {
                    const FailingAllocations failing(failedPasses == 0);
                    event = sender.TakeEvent();
                } catch (const std::bad_alloc&) {
                    ++failedPasses;
                    return;
                }
                if (!event)
                    return;
                events.push_back(std::move(event));
            }
        };
        input.Open();
        input.Start();
        ASSERT_TRUE(rig.fake->SendRaw(MIM_KEYTRACE_DEVICEGONE, 0, 0));
        if (c.entryAfter) {
            ASSERT_TRUE(rig.fake->SendShort(0x90, 5));
        }
        rig.Pump();
        input.Poll();
        EXPECT_EQ(failedPasses, 1);
        std::vector<std::string> came;
        for (const auto& event : events)
            came.push_back(!event->Loss                ? "status " + std::to_string(event->StatusByte)
                           : event->Loss->deviceGone ? "device gone"
                                                     : "another loss");
        const std::vector<std::string> expected =
            c.entryAfter ? std::vector<std::string>{"device gone", "status 144"} : std::vector<std::string>{"device gone"};
        EXPECT_EQ(came, expected);
        EXPECT_EQ(input.PendingCount(), 0);
    }
}

// The buffers the full ring refused go back to the driver, and the handler
// runs, on a pass that could allocate nothing.
TEST(MidiInputWithoutMemory, RefusedBuffersGoBackToTheDriver)
{
    Rig rig;
    TMidiInput& input = *rig.input;
    int handlerCalls = 0;
    input.OnMidiInput = [&](TMidiInput&) { ++handlerCalls; };
    input.SetCapacity(2);
    input.SetSysexBufferSize(16);
    input.SetSysexBufferCount(3);
    input.Open();
    input.Start();
    ASSERT_TRUE(rig.fake->SendShorts({0x90, 0x91}));  // the ring is full
    ASSERT_EQ(rig.fake->SendSysex({0xF0, 0x01, 0xF7}), 1u);
    ASSERT_EQ(rig.fake->SendSysex({0xF0, 0x02, 0xF7}), 1u);
    ASSERT_EQ(rig.fake->QueuedHeaders(), 1u);
    rig.TakeCalls();

    bool raised = false;
    {
        const FailingAllocations failing;
        try {
            input.Poll();
        } catch (const std::bad_alloc&) {
            raised = true;
        }
    }
    EXPECT_FALSE(raised);
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(rig.fake->QueuedHeaders(), 3u);
    // In the order the driver filled them.
    EXPECT_EQ(rig.TakeCalls(), (std::vector<std::string>{HeaderCall("midiInPrepareHeader", 0),
                                                         HeaderCall("midiInAddBuffer", 0),
                                                         HeaderCall("midiInPrepareHeader", 1),
                                                         HeaderCall("midiInAddBuffer", 1)}));
}

}  // namespace
