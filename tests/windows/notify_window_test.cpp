// The notification channel on Windows is a message-only window fed by
// PostMessage. These cases hold what the POSIX pipe can't show: the window is
// one of the system's, the thread's own message loop (the GUI toolkit's)
// delivers to it, and unhandled messages get the default window procedure.
#include "platform/notify_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Numbers a window may define for itself (WM_USER and up).
constexpr unsigned kFirstMessage = WM_USER;

unsigned MessageNumber(unsigned i)
{
    return kFirstMessage + i % 0x3000;
}

struct Recorder {
    std::vector<unsigned> seen;
    NotifyChannel channel{[this](unsigned message) {
        if (message < WM_USER)
            return false;  // the system's own messages: default handling
        seen.push_back(message);
        return true;
    }};
};

// What a GUI toolkit's event loop does with every message of the thread.
void RunThreadMessageLoop()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

BOOL CALLBACK FindWindowIn(HWND window, LPARAM lookingFor)
{
    return window == reinterpret_cast<HWND>(lookingFor) ? FALSE : TRUE;
}

TEST(NotifyWindow, IsAnInvisibleMessageOnlyWindow)
{
    Recorder recorder;
    const HWND window = recorder.channel.target();
    ASSERT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(recorder.channel.pollFd(), -1);
    // Top-level enumeration skips message-only windows.
    EXPECT_TRUE(EnumWindows(FindWindowIn, reinterpret_cast<LPARAM>(window)));
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
}

// Every one of 10,000 posts from another thread is accepted (the system's
// queue holds that many) and arrives once, in the order posted.
TEST(NotifyWindow, TenThousandPostsFromAThreadAllArriveInOrder)
{
    constexpr unsigned kMessages = 10000;
    Recorder recorder;
    unsigned refused = 0;
    std::thread producer([&] {
        for (unsigned i = 0; i < kMessages; ++i)
            refused += !NotifyPost(recorder.channel.target(), MessageNumber(i));
    });
    while (recorder.seen.size() < kMessages && recorder.channel.waitPending(5000))
        recorder.channel.dispatchPending();
    producer.join();
    recorder.channel.dispatchPending();

    EXPECT_EQ(refused, 0u);
    ASSERT_EQ(recorder.seen.size(), kMessages);
    for (unsigned i = 0; i < kMessages; ++i)
        ASSERT_EQ(recorder.seen[i], MessageNumber(i)) << "message " << i;
}

// The application's own loop, not dispatchPending, is what serves the window
// in the program.
TEST(NotifyWindow, TheThreadsMessageLoopDeliversPosts)
{
    Recorder recorder;
    std::thread producer([&] {
        for (unsigned i = 0; i < 100; ++i)
            NotifyPost(recorder.channel.target(), MessageNumber(i));
    });
    producer.join();
    RunThreadMessageLoop();
    ASSERT_EQ(recorder.seen.size(), 100u);
    for (unsigned i = 0; i < 100; ++i)
        EXPECT_EQ(recorder.seen[i], MessageNumber(i));
}

// A message the handler declines goes to the default window procedure; one it
// takes does not.
TEST(NotifyWindow, DeclinedMessagesGetTheDefaultWindowProcedure)
{
    struct Case {
        const char* name;
        bool handlerTakesIt;
        std::wstring expectedText;
    };
    const Case cases[] = {
        {"declined", false, L"set by default"},
        {"taken", true, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned handled = 0;
        NotifyChannel channel([&](unsigned message) {
            if (message != WM_SETTEXT)
                return false;
            ++handled;
            return c.handlerTakesIt;
        });
        SendMessageW(channel.target(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"set by default"));
        wchar_t text[64] = {};
        GetWindowTextW(channel.target(), text, 64);
        EXPECT_EQ(handled, 1u);
        EXPECT_EQ(std::wstring(text), c.expectedText);
    }
}

// Destroying the channel destroys its window: notifications still queued are
// dropped with it, and later posts fail instead of reaching freed memory.
TEST(NotifyWindow, DestroyedChannelDropsQueuedAndRefusesNewPosts)
{
    unsigned calls = 0;
    HWND window = nullptr;
    {
        NotifyChannel channel([&](unsigned) {
            ++calls;
            return true;
        });
        window = channel.target();
        ASSERT_TRUE(NotifyPost(window, 963));
        ASSERT_TRUE(NotifyPost(window, 1024));
    }
    RunThreadMessageLoop();
    EXPECT_EQ(calls, 0u);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(NotifyPost(window, 963));
}

// Two channels on one thread share its queue; each gets its own messages.
TEST(NotifyWindow, TwoChannelsOnOneThreadKeepTheirMessagesApart)
{
    Recorder first;
    Recorder second;
    for (unsigned i = 0; i < 10; ++i) {
        ASSERT_TRUE(NotifyPost(first.channel.target(), MessageNumber(i)));
        ASSERT_TRUE(NotifyPost(second.channel.target(), MessageNumber(100 + i)));
    }
    first.channel.dispatchPending();
    EXPECT_EQ(first.seen.size(), 10u);
    EXPECT_TRUE(second.seen.empty());
    EXPECT_TRUE(second.channel.waitPending(0));
    second.channel.dispatchPending();
    ASSERT_EQ(second.seen.size(), 10u);
    EXPECT_EQ(second.seen.front(), MessageNumber(100));
}

}  // namespace
