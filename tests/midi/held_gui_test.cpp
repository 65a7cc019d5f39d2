// The GUI thread held up while the driver keeps delivering: the component on
// the scripted driver, a thread of the test playing the driver and calling
// MidiInCallback with the component's own record at more than 16,384
// messages a second, and the test's thread playing the GUI thread, which does
// not look at the channel for two seconds and then serves it as an event loop
// would, while messages keep arriving.
//
// What is asserted: what the GUI thread takes is exactly what the driver
// side saw happen, in order: every entry the ring accepted, and between
// them, one loss report for each run of refused messages, with its size;
// and while the GUI thread was held, the channel held at most one
// notification of each kind, so that a Windows message queue (10,000
// messages) or a pipe (32,768 words) never fills.
//
// Which messages the ring accepted is known exactly on the driver's side:
// the ring's put count and PutPtr belong to the driver's thread (see
// ring_stress_test.cpp).
#include "midi_input_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

DWORD Packed(std::uint32_t n)
{
    return 0x90u | ((n & 0x7Fu) << 8) | (((n >> 7) & 0x7Fu) << 16);
}

// One item of the stream: a message by its number, or a loss report by the
// number of messages it says were lost.
struct Item {
    bool loss;
    std::uint32_t value;
    bool operator==(const Item& other) const { return loss == other.loss && value == other.value; }
};

TEST(HeldGuiThread, EveryAcceptedEntryIsTakenInOrder)
{
    constexpr auto kHold = std::chrono::seconds(2);
    constexpr auto kAfter = std::chrono::milliseconds(500);
    constexpr int kPerMillisecond = 32;  // 32,000 a second

    InputRig<> rig;
    TMidiInput& input = *rig.input;
    std::vector<Item> taken;
    taken.reserve(1 << 20);
    input.OnMidiInput = [&](TMidiInput& sender) {
        while (sender.PendingCount() > 0) {
            const std::unique_ptr<TMyMidiEvent> event = sender.TakeEvent();
            if (event == nullptr)
                break;
            if (event->Loss)
                taken.push_back({true, event->Loss->messages});
            else
                taken.push_back({false, event->TimeStamp});
        }
    };
    input.Open();
    input.Start();
    ASSERT_EQ(input.State(), isOpen);
    TEventRing* const ring = input.EventRing();
    const auto instance = reinterpret_cast<DWORD_PTR>(input.CallbackRecord());

    std::atomic<bool> holding{true};
    std::atomic<bool> done{false};
    std::vector<Item> happened;  // the driver thread's until joined
    happened.reserve(1 << 20);
    std::uint32_t accepted = 0;
    bool lastAccepted = false;
    std::uint32_t sentWhileHeld = 0;
    std::uint32_t sent = 0;
    const Clock::time_point start = Clock::now();
    std::thread driver([&] {
        Clock::time_point tick = start;
        Clock::time_point stopAt = Clock::time_point::max();
        while (Clock::now() < stopAt) {
            for (int i = 0; i < kPerMillisecond; ++i, ++sent) {
                const std::uint16_t before = RingPutCount(ring);
                MidiInCallback(nullptr, MIM_DATA, instance, Packed(sent), sent);
                const TEventEntry& last = (ring->PutPtr == ring->StartPtr ? ring->EndPtr : ring->PutPtr)[-1];
                lastAccepted = RingPutCount(ring) != before && !IsLossEntry(last) && last.TimeStamp == sent;
                if (lastAccepted) {
                    happened.push_back({false, sent});
                    ++accepted;
                } else if (!happened.empty() && happened.back().loss) {
                    ++happened.back().value;
                } else {
                    happened.push_back({true, 1});
                }
            }
            if (holding.load(std::memory_order_acquire))
                sentWhileHeld = sent + 1;
            else if (stopAt == Clock::time_point::max())
                stopAt = Clock::now() + kAfter;
            tick += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(tick);
        }
        done.store(true, std::memory_order_release);
    });

    std::this_thread::sleep_until(start + kHold);
    int waitingBytes = -1;
    ioctl(input.NotifyWindow().PollFd(), FIONREAD, &waitingBytes);
    holding.store(false, std::memory_order_release);
    while (!done.load(std::memory_order_acquire)) {
        if (input.NotifyWindow().WaitPending(10))
            rig.Pump();
    }
    driver.join();
    // The driver is quiet now: what is still in the channel is served, and
    // then nothing may be left in the ring.
    while (input.NotifyWindow().WaitPending(200))
        rig.Pump();

    RecordProperty("sent", std::to_string(sent));
    RecordProperty("sent_while_held", std::to_string(sentWhileHeld));
    RecordProperty("accepted", std::to_string(accepted));
    RecordProperty("channel_bytes_after_hold", std::to_string(waitingBytes));
    // The point of the test is a burst the old one-post-per-message channel
    // could not hold; a machine too busy to deliver it proves nothing.
    ASSERT_GT(sentWhileHeld, 32768u) << "the driver thread was too slow for this test";
    EXPECT_LE(waitingBytes, 2 * static_cast<int>(sizeof(std::uint16_t)));
    EXPECT_EQ(input.PendingCount(), 0);
    EXPECT_LT(accepted, sent) << "nothing was lost: the hold proved nothing";
    EXPECT_TRUE(lastAccepted) << "the last message found no room";
    EXPECT_EQ(taken.size(), happened.size());
    EXPECT_TRUE(taken == happened) << "what was taken differs from what was stored and lost";
}

}  // namespace
