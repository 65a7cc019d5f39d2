// The whole road on Windows: a driver thread calls MidiInCallback, which posts
// to the component's message-only window, and the thread's own message loop
// (the GUI toolkit's, in the program) runs NotifyProc and the handlers.
#include "midi/midi_input.h"
#include "platform/fake/fake_driver.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

void RunThreadMessageLoop()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

DWORD NoteOn(unsigned i)
{
    return 0x90 | (i % 128) << 8 | (1 + i % 127) << 16;
}

struct Received {
    std::vector<DWORD> packed;
    std::vector<std::uint32_t> timeStamps;
    // Each loss report: the events taken before it, the messages it says.
    std::vector<std::pair<std::size_t, std::uint32_t>> losses;
    unsigned inputCalls = 0;
    unsigned overflows = 0;
};

TEST(ComponentWindow, ThreadsMessageLoopDeliversEveryStoredEventInOrder)
{
    struct Case {
        const char* name;
        unsigned sent;
        std::uint16_t capacity;
    };
    const Case cases[] = {
        {"fits", 1000, 1024},
        {"overflows", 1100, 1024},
        {"tiny ring", 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto driver = std::make_unique<FakeMidiInDriver>(std::vector<FakeDevice>{{"Keys"}});
        FakeMidiInDriver& fake = *driver;
        TMidiInput input(std::move(driver));
        input.SetCapacity(c.capacity);
        Received received;
        input.OnMidiInput = [&](TMidiInput& sender) {
            ++received.inputCalls;
            while (auto event = sender.TakeEvent()) {
                if (event->Loss) {
                    received.losses.emplace_back(received.packed.size(), event->Loss->messages);
                    continue;
                }
                received.packed.push_back(event->StatusByte | event->FirstData << 8 |
                                          event->SecondData << 16);
                received.timeStamps.push_back(event->TimeStamp);
            }
        };
        input.OnOverflow = [&](TMidiInput&) { ++received.overflows; };
        input.Open();
        ASSERT_EQ(input.State(), isOpen);
        input.Start();

        std::vector<DWORD> sent;
        for (unsigned i = 0; i < c.sent; ++i)
            sent.push_back(NoteOn(i));
        ASSERT_TRUE(fake.SendShorts(sent));
        RunThreadMessageLoop();

        const unsigned stored = std::min<unsigned>(c.sent, c.capacity);
        ASSERT_EQ(received.packed.size(), stored);
        for (unsigned i = 0; i < stored; ++i) {
            ASSERT_EQ(received.packed[i], sent[i]) << "event " << i;
            ASSERT_EQ(received.timeStamps[i], i) << "event " << i;
        }
        // What found no room is one report, after everything stored.
        using Losses = std::vector<std::pair<std::size_t, std::uint32_t>>;
        const Losses expected = c.sent > stored ? Losses{{stored, c.sent - stored}} : Losses{};
        EXPECT_EQ(received.losses, expected);
        // Everything was sent before the loop ran, so one notification of
        // each kind was pending: one data notification finds every stored
        // entry and the report waiting, and one overflow notice stands for
        // every drop.
        EXPECT_EQ(received.inputCalls, 1u);
        EXPECT_EQ(received.overflows, c.sent > stored ? 1u : 0u);
        input.Close();
    }
}

TEST(ComponentWindow, NotificationsQueuedBeforeCloseCallNoHandler)
{
    auto driver = std::make_unique<FakeMidiInDriver>(std::vector<FakeDevice>{{"Keys"}});
    FakeMidiInDriver& fake = *driver;
    TMidiInput input(std::move(driver));
    unsigned calls = 0;
    input.OnMidiInput = [&](TMidiInput&) { ++calls; };
    input.OnOverflow = [&](TMidiInput&) { ++calls; };
    input.SetCapacity(2);
    input.Open();
    input.Start();
    ASSERT_TRUE(fake.SendShorts({NoteOn(1), NoteOn(2), NoteOn(3)}));
    input.Close();
    RunThreadMessageLoop();
    EXPECT_EQ(calls, 0u);
}

}  // namespace
