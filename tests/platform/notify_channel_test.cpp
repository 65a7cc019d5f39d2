#include "platform/notify_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// Private message numbers: on Windows, numbers below WM_USER mean something to
// the system, so the tests stay inside the range a window may define itself.
constexpr unsigned kFirstMessage = 0x400;

unsigned MessageNumber(unsigned i)
{
    return kFirstMessage + i % 0x3000;
}

// Records every message it is handed.
struct Recorder {
    std::vector<unsigned> seen;
    NotifyChannel channel{[this](unsigned message) {
        seen.push_back(message);
        return true;
    }};
};

TEST(NotifyChannel, MessagesFromAnotherThreadArriveInOrderEachOnce)
{
    constexpr unsigned kMessages = 10000;
    Recorder recorder;
    std::vector<unsigned> posted;  // written by the producer, read after join
    posted.reserve(kMessages);
    std::atomic<bool> done{false};

    std::thread producer([&] {
        for (unsigned i = 0; i < kMessages; ++i) {
            // A post refused by a full channel is lost by contract; only the
            // accepted ones must arrive.
            if (NotifyPost(recorder.channel.Target(), MessageNumber(i)))
                posted.push_back(MessageNumber(i));
        }
        done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) {
        if (recorder.channel.WaitPending(20))
            recorder.channel.DispatchPending();
    }
    producer.join();
    recorder.channel.DispatchPending();

    EXPECT_GT(posted.size(), kMessages / 2);
    EXPECT_EQ(recorder.seen, posted);
}

// A handler that runs a nested event loop (a modal box does) re-enters
// dispatchPending; the nested loop must continue with the next message, and
// the outer one must not deliver anything twice.
TEST(NotifyChannel, ReenteredDispatchKeepsOrder)
{
    struct Case {
        const char* name;
        std::vector<unsigned> reenterAt;  // message numbers whose handler re-enters
    };
    const Case cases[] = {
        {"none", {}},
        {"first", {0}},
        {"middle and later", {5, 12}},
        {"last", {19}},
        {"every one", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> seen;
        int depth = 0;
        int deepest = 0;
        NotifyChannel* self = nullptr;
        NotifyChannel channel([&](unsigned message) {
            seen.push_back(message - kFirstMessage);
            for (unsigned at : c.reenterAt) {
                if (message - kFirstMessage == at) {
                    ++depth;
                    deepest = std::max(deepest, depth);
                    self->DispatchPending();
                    --depth;
                }
            }
            return true;
        });
        self = &channel;
        std::vector<unsigned> expected;
        for (unsigned i = 0; i < 20; ++i) {
            ASSERT_TRUE(NotifyPost(channel.Target(), MessageNumber(i)));
            expected.push_back(i);
        }
        channel.DispatchPending();
        EXPECT_EQ(seen, expected);
        // Each re-entry happens inside the previous one: the nested loop goes
        // on with the messages after its own.
        EXPECT_EQ(deepest, static_cast<int>(c.reenterAt.size()));
        EXPECT_FALSE(channel.WaitPending(0));
    }
}

TEST(NotifyChannel, WaitPendingReportsWhetherAMessageWaits)
{
    Recorder recorder;
    EXPECT_FALSE(recorder.channel.WaitPending(0));
    EXPECT_FALSE(recorder.channel.WaitPending(10));
    ASSERT_TRUE(NotifyPost(recorder.channel.Target(), 963));
    EXPECT_TRUE(recorder.channel.WaitPending(0));
    EXPECT_TRUE(recorder.channel.WaitPending(1000));  // looking takes nothing away
    recorder.channel.DispatchPending();
    EXPECT_EQ(recorder.seen, (std::vector<unsigned>{963}));
    EXPECT_FALSE(recorder.channel.WaitPending(0));
}

TEST(NotifyChannel, WaitPendingWakesForAPostFromAnotherThread)
{
    Recorder recorder;
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        NotifyPost(recorder.channel.Target(), 1024);
    });
    EXPECT_TRUE(recorder.channel.WaitPending(10000));
    poster.join();
    recorder.channel.DispatchPending();
    EXPECT_EQ(recorder.seen, (std::vector<unsigned>{1024}));
}

// The notification path catches nothing: an error raised by the handler
// leaves dispatchPending, and the messages behind it are still delivered later.
TEST(NotifyChannel, HandlerErrorLeavesDispatchAndLaterMessagesSurvive)
{
    std::vector<unsigned> seen;
    NotifyChannel channel([&](unsigned message) {
        seen.push_back(message);
        if (message == kFirstMessage + 1)
            throw std::runtime_error("handler failed");
        return true;
    });
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_TRUE(NotifyPost(channel.Target(), kFirstMessage + i));
    EXPECT_THROW(channel.DispatchPending(), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<unsigned>{kFirstMessage, kFirstMessage + 1}));
    channel.DispatchPending();
    EXPECT_EQ(seen, (std::vector<unsigned>{kFirstMessage, kFirstMessage + 1, kFirstMessage + 2}));
}

// A silenced channel outlives its handler's object: what is still posted to
// it is taken away and reaches nobody.
TEST(NotifyChannel, SilencedChannelDropsMessagesWithoutCallingTheHandler)
{
    int calls = 0;
    NotifyChannel channel([&](unsigned) {
        ++calls;
        return true;
    });
    ASSERT_TRUE(NotifyPost(channel.Target(), 963));
    channel.Silence();
    ASSERT_TRUE(NotifyPost(channel.Target(), 1024));
    channel.DispatchPending();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(channel.WaitPending(0));
}

#ifndef _WIN32
// The pipe is the POSIX queue: once full, a post fails whole at once (never
// blocks, never writes half a message), and what was accepted before is
// delivered intact and in order.
TEST(NotifyChannelPosix, FullPipeRefusesPostsAndKeepsAcceptedOnes)
{
    Recorder recorder;
    unsigned accepted = 0;
    while (NotifyPost(recorder.channel.Target(), MessageNumber(accepted))) {
        ++accepted;
        ASSERT_LT(accepted, 1u << 22) << "the pipe never filled";
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_FALSE(NotifyPost(recorder.channel.Target(), 963));  // still full

    recorder.channel.DispatchPending();
    ASSERT_EQ(recorder.seen.size(), accepted);
    for (unsigned i = 0; i < accepted; ++i)
        ASSERT_EQ(recorder.seen[i], MessageNumber(i)) << "message " << i;

    EXPECT_TRUE(NotifyPost(recorder.channel.Target(), 963));  // room again
    recorder.channel.DispatchPending();
    EXPECT_EQ(recorder.seen.back(), 963u);
}

TEST(NotifyChannelPosix, PostToAClosedTargetFails)
{
    EXPECT_FALSE(NotifyPost(-1, 963));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(NotifyPost(fds[1], 963));
}
#endif

}  // namespace
