// The notification channel on Windows is a message-only window fed by
// PostMessage. These cases hold what the POSIX pipe can't show: the window is
// one of the system's, the thread's own message loop (the GUI toolkit's)
// delivers to it, and unhandled messages get the default window procedure.
#include "platform/notify_channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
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
    const HWND window = recorder.channel.Target();
    ASSERT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(recorder.channel.PollFd(), -1);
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
            refused += !NotifyPost(recorder.channel.Target(), MessageNumber(i));
    });
    while (recorder.seen.size() < kMessages && recorder.channel.WaitPending(5000))
        recorder.channel.DispatchPending();
    producer.join();
    recorder.channel.DispatchPending();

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
            NotifyPost(recorder.channel.Target(), MessageNumber(i));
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
        SendMessageW(channel.Target(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"set by default"));
        wchar_t text[64] = {};
        GetWindowTextW(channel.Target(), text, 64);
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
        window = channel.Target();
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
        ASSERT_TRUE(NotifyPost(first.channel.Target(), MessageNumber(i)));
        ASSERT_TRUE(NotifyPost(second.channel.Target(), MessageNumber(100 + i)));
    }
    first.channel.DispatchPending();
    EXPECT_EQ(first.seen.size(), 10u);
    EXPECT_TRUE(second.seen.empty());
    EXPECT_TRUE(second.channel.WaitPending(0));
    second.channel.DispatchPending();
    ASSERT_EQ(second.seen.size(), 10u);
    EXPECT_EQ(second.seen.front(), MessageNumber(100));
}

// The GUI toolkit's loop dispatches past every guard of the program: what the
// handler throws there goes to the error hook, the message counts as handled,
// and the messages behind it still arrive, once each and in order, also those
// that a nested loop run by the hook (a modal error box) dispatches.
TEST(NotifyWindow, HandlerErrorsUnderTheThreadsLoopGoToTheHookAndDeliveryGoesOn)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* reported;
        bool hookRunsALoop;
    };
    const Case cases[] = {
        {"allocation failure", [] { throw std::bad_alloc(); }, "std::bad_alloc", false},
        {"component error", [] { throw std::runtime_error("Invalid device ID"); }, "Invalid device ID", false},
        {"not a std exception", [] { throw 42; }, "(unknown)", false},
        {"hook runs a modal loop", [] { throw std::runtime_error("in a box"); }, "in a box", true},
    };
    const unsigned kFails = kFirstMessage + 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> seen;
        std::vector<std::string> reported;
        NotifyChannel channel([&](unsigned message) {
            if (message < WM_USER)
                return false;
            if (message == kFails)
                c.fail();
            seen.push_back(message);
            return true;
        });
        channel.SetErrorHook([&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& known) {
                reported.push_back(known.what());
            } catch (...) {
                reported.push_back("(unknown)");
            }
            if (c.hookRunsALoop)
                RunThreadMessageLoop();
        });
        std::thread producer([&] {
            for (unsigned message : {kFirstMessage + 1, kFails, kFirstMessage + 2, kFails, kFirstMessage + 3})
                ASSERT_TRUE(NotifyPost(channel.Target(), message));
        });
        producer.join();
        RunThreadMessageLoop();
        EXPECT_EQ(seen, (std::vector<unsigned>{WM_USER + 1, WM_USER + 2, WM_USER + 3}));
        EXPECT_EQ(reported, (std::vector<std::string>{c.reported, c.reported}));
    }
}

// Where dispatchPending dispatches, its caller can catch: the error comes out
// of dispatchPending, not through the hook, and what follows stays queued.
TEST(NotifyWindow, HandlerErrorUnderDispatchPendingReachesItsCallerNotTheHook)
{
    std::vector<unsigned> seen;
    unsigned hookCalls = 0;
    NotifyChannel channel([&](unsigned message) {
        if (message == WM_USER + 7)
            throw std::runtime_error("failed");
        seen.push_back(message);
        return true;
    });
    channel.SetErrorHook([&](std::exception_ptr) { ++hookCalls; });
    for (unsigned message : {WM_USER + 1, WM_USER + 7, WM_USER + 2})
        ASSERT_TRUE(NotifyPost(channel.Target(), message));
    EXPECT_THROW(channel.DispatchPending(), std::runtime_error);
    EXPECT_EQ(seen, std::vector<unsigned>{WM_USER + 1});
    channel.DispatchPending();
    EXPECT_EQ(seen, (std::vector<unsigned>{WM_USER + 1, WM_USER + 2}));
    EXPECT_EQ(hookCalls, 0u);
}

}  // namespace
