// The header queue and the system-exclusive assembly of the Linux inputs.
#include "platform/header_queue.h"
#include "prepared_headers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The bytes are copied during the callback, since a header's buffer may be filled again once it
// has been handed back. The pointer is kept only to tell which header came.
struct Returned {
    UINT message;
    MIDIHDR* header;
    std::vector<unsigned char> bytes;
};

struct Sink {
    std::vector<Returned> returned;
    std::vector<DWORD_PTR> bytesLost;  // each MIM_KEYTRACE_SYSEXLOST's count

    // Has the signature winmm gives a MIDI input callback. It is static, so the Sink travels in
    // the instance value that the fixture passes to the assembler.
    static void CALLBACK Callback(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
    {
        auto* sink = reinterpret_cast<Sink*>(instance);
        // Here param1 is a count, not a header, so this message must be dealt with before the cast
        // below.
        if (message == MIM_KEYTRACE_SYSEXLOST) {
            sink->bytesLost.push_back(param1);
            return;
        }
        auto* header = reinterpret_cast<MIDIHDR*>(param1);
        // Takes dwBytesRecorded bytes, not the buffer's length, so a partly filled header shows
        // just what was written to it.
        sink->returned.push_back({message, header, {header->lpData, header->lpData + header->dwBytesRecorded}});
    }
};

std::vector<unsigned char> Bytes(std::initializer_list<int> values)
{
    std::vector<unsigned char> bytes;
    for (int v : values)
        bytes.push_back(static_cast<unsigned char>(v));
    return bytes;
}

// Gives each test three headers of four bytes, none of them queued yet. sysex_ is declared last
// because it is built from queue_ and sink_; members are destroyed in reverse order, so it also
// goes first.
class Assembly : public ::testing::Test {
protected:
    void AddAll()
    {
        // Queues in index order, which the tests rely on when they expect headers_[0] back first.
        for (std::size_t i = 0; i < headers_.size(); ++i)
            ASSERT_EQ(queue_.Add(headers_[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    void Feed(const std::vector<unsigned char>& bytes) { sysex_.Feed(bytes.data(), bytes.size(), 7); }

    PreparedHeaders headers_{3, 4};
    HeaderQueue queue_;
    Sink sink_;
    SysexAssembler sysex_{queue_, &Sink::Callback, nullptr, reinterpret_cast<DWORD_PTR>(&sink_)};
};

TEST_F(Assembly, SplitsAcrossHeadersAndEndsAtF7)
{
    AddAll();
    // Seven bytes into four-byte headers: the first comes back full, the second with three bytes
    // because F7 ends it early, and the third stays queued.
    Feed(Bytes({0xF0, 1, 2, 3, 4, 5, 0xF7}));
    ASSERT_EQ(sink_.returned.size(), 2u);
    EXPECT_EQ(sink_.returned[0].header, headers_[0]);
    EXPECT_EQ(sink_.returned[0].bytes, Bytes({0xF0, 1, 2, 3}));
    EXPECT_EQ(sink_.returned[1].header, headers_[1]);
    EXPECT_EQ(sink_.returned[1].bytes, Bytes({4, 5, 0xF7}));
    EXPECT_EQ(sink_.returned[1].message, MIM_LONGDATA);
    // An exact comparison, so the queued flag must be gone as well as the done flag set.
    EXPECT_EQ(headers_[1]->dwFlags, MHDR_PREPARED | MHDR_DONE);
    EXPECT_EQ(queue_.Queued(), 1u);
    EXPECT_FALSE(sysex_.InMessage());
}

TEST_F(Assembly, ContinuesAcrossPartsUntilF7)
{
    AddAll();
    Feed(Bytes({0xF0, 1}));
    Feed(Bytes({2}));
    EXPECT_TRUE(sink_.returned.empty());
    // The first header already holds F0 1 2, so the 3 fills it and F7 needs a header of its own.
    Feed(Bytes({3, 0xF7}));
    ASSERT_EQ(sink_.returned.size(), 2u);
    EXPECT_EQ(sink_.returned[0].bytes, Bytes({0xF0, 1, 2, 3}));
    EXPECT_EQ(sink_.returned[1].bytes, Bytes({0xF7}));
}

TEST_F(Assembly, AStatusByteHandsBackWhatWasGatheredFirst)
{
    AddAll();
    Feed(Bytes({0xF0, 1}));
    sysex_.Interrupt(9);
    ASSERT_EQ(sink_.returned.size(), 1u);
    EXPECT_EQ(sink_.returned[0].message, MIM_LONGERROR);
    EXPECT_EQ(sink_.returned[0].bytes, Bytes({0xF0, 1}));
    // A new F0 while a message is under way interrupts it the same way.
    Feed(Bytes({0xF0, 2}));
    // The new F0 sends F0 2 back as an error and then starts its own message in the third and last
    // header.
    Feed(Bytes({0xF0, 3, 0xF7}));
    ASSERT_EQ(sink_.returned.size(), 3u);
    EXPECT_EQ(sink_.returned[1].message, MIM_LONGERROR);
    EXPECT_EQ(sink_.returned[1].bytes, Bytes({0xF0, 2}));
    EXPECT_EQ(sink_.returned[2].message, MIM_LONGDATA);
    EXPECT_EQ(sink_.returned[2].bytes, Bytes({0xF0, 3, 0xF7}));
}

TEST_F(Assembly, FlushHandsBackAPartlyFilledHeaderAndNothingElse)
{
    AddAll();
    // Three headers are waiting but none has been started, so there is nothing to hand back.
    sysex_.Flush(1);
    EXPECT_TRUE(sink_.returned.empty());
    Feed(Bytes({0xF0, 1, 2}));
    sysex_.Flush(1);
    ASSERT_EQ(sink_.returned.size(), 1u);
    EXPECT_EQ(sink_.returned[0].bytes, Bytes({0xF0, 1, 2}));
    EXPECT_EQ(queue_.Queued(), 2u);
}

TEST_F(Assembly, CountsWhatFindsNoHeaderAndStaysInStep)
{
    // With one header for seven bytes, four are delivered and 4, 5 and F7 are lost, reported once
    // as a count of 3. The lost F7 must still end the message, or the next data bytes would be
    // taken as part of it.
    ASSERT_EQ(queue_.Add(headers_[0], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    Feed(Bytes({0xF0, 1, 2, 3, 4, 5, 0xF7}));
    ASSERT_EQ(sink_.returned.size(), 1u);
    EXPECT_EQ(sink_.bytesLost, std::vector<DWORD_PTR>{3});
    EXPECT_FALSE(sysex_.InMessage());
    // Data bytes with no message under way belong to nothing.
    ASSERT_EQ(queue_.Add(headers_[1], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    Feed(Bytes({1, 2}));
    EXPECT_EQ(sink_.returned.size(), 1u);
    EXPECT_EQ(queue_.Queued(), 1u);
}

TEST(HeaderQueue, RefusesWhatWinmmRefuses)
{
    PreparedHeaders headers(1, 4);
    HeaderQueue queue;
    // The checks build on each other: each call before the successful one must leave the header
    // out of the queue. The final Take finds nothing, so the refused second Add didn't queue it
    // twice.
    headers[0]->dwFlags = 0;
    EXPECT_EQ(queue.Add(headers[0], sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
    headers[0]->dwFlags = MHDR_PREPARED;
    EXPECT_EQ(queue.Add(headers[0], sizeof(MIDIHDR) - 1), MMSYSERR_INVALPARAM);
    EXPECT_EQ(queue.Add(headers[0], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(queue.Add(headers[0], sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
    EXPECT_EQ(queue.Take(), headers[0]);
    EXPECT_EQ(queue.Take(), nullptr);
}

// One thread adds, another takes: every header comes out once, in order.
TEST(HeaderQueue, HandsOverBetweenTwoThreadsInOrder)
{
    constexpr std::size_t kHeaders = 64;
    constexpr std::size_t kRounds = 2000;
    PreparedHeaders headers(kHeaders, 1);
    HeaderQueue queue;
    // The taker only sets this flag; it is checked after the join, when no other thread is
    // running.
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> returned{0};
    std::thread taker([&] {
        std::size_t expected = 0;
        for (std::size_t taken = 0; taken < kHeaders * kRounds;) {
            MIDIHDR* header = queue.Take();
            if (header == nullptr) {
                std::this_thread::yield();
                continue;
            }
            // Headers are added in the same round order each time, so the one due is simply the
            // running count modulo 64. A lost, doubled or swapped header breaks the match.
            if (header != headers[expected % kHeaders])
                failed = true;
            ++expected;
            ++taken;
            // The flags are reset before the release increment below. The adder reads that counter
            // with acquire, so it sees them before it queues the same header again.
            header->dwFlags = MHDR_PREPARED | MHDR_DONE;
            queue.Returned();
            returned.fetch_add(1, std::memory_order_release);
        }
    });
    for (std::size_t round = 0; round < kRounds; ++round) {
        // In round 0 the wait is never needed. For round 1 and i = 0 it needs returned + 64 to
        // reach 65, that is, the first header handed back once.
        for (std::size_t i = 0; i < kHeaders; ++i) {
            // Each header goes again only once the taker has handed it back.
            while (returned.load(std::memory_order_acquire) + kHeaders < round * kHeaders + i + 1)
                std::this_thread::yield();
            ASSERT_EQ(queue.Add(headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        }
    }
    taker.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(queue.Queued(), 0u);
}

}  // namespace
