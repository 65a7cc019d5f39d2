#include "midi/event_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace {

struct RingDeleter {
    void operator()(TEventRing* ring) const noexcept { RingDestroy(ring); }
};
using RingPtr = std::unique_ptr<TEventRing, RingDeleter>;

RingPtr MakeRing(std::uint16_t capacity)
{
    return RingPtr(RingCreate(capacity));
}

// Entry number n, told apart in all three words. The header pointers are never
// dereferenced by the ring, which does not own them.
TEventEntry Numbered(std::uint32_t n)
{
    return TEventEntry{n, 0x90u | ((n & 0x7F) << 8) | (n << 16),
                       reinterpret_cast<MIDIHDR*>(static_cast<std::uintptr_t>(n) * 8)};
}

void ExpectEntry(const TEventEntry& actual, std::uint32_t n)
{
    const TEventEntry expected = Numbered(n);
    EXPECT_EQ(actual.TimeStamp, expected.TimeStamp) << "entry " << n;
    EXPECT_EQ(actual.ShortData, expected.ShortData) << "entry " << n;
    EXPECT_EQ(actual.LongHeader, expected.LongHeader) << "entry " << n;
}

// Peeks and removes the head, which must be entry n.
void TakeExpecting(TEventRing* ring, std::uint32_t n)
{
    TEventEntry entry{};
    ASSERT_TRUE(RingPeek(ring, entry)) << "entry " << n;
    ExpectEntry(entry, n);
    ASSERT_TRUE(RingRemove(ring)) << "entry " << n;
}

class RingCapacities : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(RingCapacities, TakesCapacityEntriesRefusesOneMoreAndKeepsTheFirstInOrder)
{
    const std::uint16_t capacity = GetParam();
    RingPtr ring = MakeRing(capacity);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->Capacity, capacity);
    EXPECT_EQ(ring->EndPtr - ring->StartPtr, capacity);

    for (std::uint32_t n = 0; n < capacity; ++n)
        ASSERT_TRUE(RingPut(ring.get(), Numbered(n))) << "entry " << n;
    EXPECT_EQ(ring->Count.load(), capacity);
    EXPECT_EQ(ring->PutPtr, ring->StartPtr);  // wrapped at EndPtr

    EXPECT_FALSE(RingPut(ring.get(), Numbered(0xDEAD)));
    EXPECT_FALSE(RingPut(ring.get(), Numbered(0xBEEF)));  // and stays full
    EXPECT_EQ(ring->Count.load(), capacity);

    for (std::uint32_t n = 0; n < capacity; ++n)
        TakeExpecting(ring.get(), n);
    EXPECT_EQ(ring->Count.load(), 0);
    EXPECT_EQ(ring->GetPtr, ring->StartPtr);
    EXPECT_EQ(ring->GetPtr, ring->PutPtr);

    // Room again after draining: the refused entries were not kept anywhere.
    ASSERT_TRUE(RingPut(ring.get(), Numbered(7)));
    TakeExpecting(ring.get(), 7);
}

INSTANTIATE_TEST_SUITE_P(Capacities, RingCapacities,
                         ::testing::Values<std::uint16_t>(1, 2, 3, 16, 1024, kMaxRingCapacity));

// Order across many wraps, at fill levels from one entry to a full ring, and
// with puts and removes interleaved so that the head and tail sit at every
// offset of the array.
TEST(EventRing, KeepsOrderAcrossManyWraps)
{
    struct Case {
        std::uint16_t capacity;
        std::uint32_t putBatch;
        std::uint32_t takeBatch;
    };
    const Case cases[] = {
        {1, 1, 1}, {2, 2, 2}, {3, 2, 2}, {5, 4, 3}, {7, 7, 7}, {16, 5, 5}, {64, 63, 17}, {100, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " put " + std::to_string(c.putBatch) +
                     " take " + std::to_string(c.takeBatch));
        RingPtr ring = MakeRing(c.capacity);
        ASSERT_NE(ring, nullptr);
        std::uint32_t nextPut = 0;
        std::uint32_t nextTake = 0;
        std::uint32_t refused = 0;
        // Enough rounds for at least 20 passes over the array.
        while (nextTake < 20u * c.capacity + 50) {
            for (std::uint32_t i = 0; i < c.putBatch; ++i) {
                // The producer sees the removals once the consumer's batch is
                // done, so it may find the ring full a while after room was made.
                const bool room = ring->Count.load() < c.capacity;
                const bool stored = RingPut(ring.get(), Numbered(nextPut));
                ASSERT_EQ(stored, room) << "put " << nextPut;
                ASSERT_LE(nextPut + (stored ? 1 : 0) - nextTake, c.capacity);
                if (stored)
                    ++nextPut;
                else
                    ++refused;
            }
            for (std::uint32_t i = 0; i < c.takeBatch && nextTake < nextPut; ++i)
                TakeExpecting(ring.get(), nextTake++);
            ASSERT_EQ(RingPending(ring.get()), nextPut - nextTake);
        }
        while (nextTake < nextPut)
            TakeExpecting(ring.get(), nextTake++);
        TEventEntry entry{};
        EXPECT_FALSE(RingPeek(ring.get(), entry));
        EXPECT_EQ(ring->Count.load(), 0);
        EXPECT_EQ(refused > 0, c.putBatch > c.takeBatch);
    }
}

// Both an untouched ring and one that was filled and drained (so that every
// bookkeeping field has moved) must answer "empty" and change nothing.
TEST(EventRing, EmptyPeekAndRemoveReturnFalseAndChangeNothing)
{
    struct Case {
        const char* name;
        std::uint32_t putThenTake;
    };
    const Case cases[] = {{"new", 0}, {"drained once", 3}, {"drained after wrapping", 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RingPtr ring = MakeRing(4);
        ASSERT_NE(ring, nullptr);
        for (std::uint32_t n = 0; n < c.putThenTake; ++n) {
            ASSERT_TRUE(RingPut(ring.get(), Numbered(n)));
            TakeExpecting(ring.get(), n);
        }
        TEventEntry* const get = ring->GetPtr;
        TEventEntry* const put = ring->PutPtr;
        const TEventEntry sentinel = Numbered(0x5A5A);
        TEventEntry entry = sentinel;

        EXPECT_FALSE(RingPeek(ring.get(), entry));
        EXPECT_FALSE(RingRemove(ring.get()));
        EXPECT_FALSE(RingRemove(ring.get()));
        EXPECT_FALSE(RingPeek(ring.get(), entry));

        ExpectEntry(entry, 0x5A5A);
        EXPECT_EQ(ring->GetPtr, get);
        EXPECT_EQ(ring->PutPtr, put);
        EXPECT_EQ(ring->Count.load(), 0);
        // A failed remove must not have moved the head: the next entry put is
        // the next one taken.
        ASSERT_TRUE(RingPut(ring.get(), Numbered(99)));
        TakeExpecting(ring.get(), 99);
    }
}

// A consumer that keeps a backlog, as the window does when the GUI thread
// lags: each pass some entries arrive, then the consumer looks at the ring
// (PendingCount) and takes one entry. The ring may refuse only when the
// entries held (puts less completed takes) reach Capacity less the removals
// the consumer may keep from the producer; and it must still refuse at
// Capacity, never overwriting.
struct BacklogCase {
    const char* name;
    std::uint16_t capacity;
    std::uint32_t backlog;   // entries put before the first pass
    std::uint32_t arrivals;  // entries put per pass
};

void PrintTo(const BacklogCase& c, std::ostream* os)
{
    *os << c.name;
}

class RingBacklog : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(RingBacklog, RefusesOnlyWhenTheHeldEntriesReachTheLimit)
{
    const BacklogCase& c = GetParam();
    RingPtr ring = MakeRing(c.capacity);
    ASSERT_NE(ring, nullptr);
    const std::uint32_t limit = c.capacity - RingHeldBackLimit(c.capacity);

    std::uint32_t puts = 0;
    std::uint32_t takes = 0;
    std::uint32_t refusals = 0;
    std::uint32_t next = 0;  // the number of the next entry to take
    std::vector<std::uint32_t> stored;  // numbers of the stored entries, in order
    std::uint32_t sent = 0;
    const auto Arrive = [&] {
        const std::uint32_t held = puts - takes;
        if (RingPut(ring.get(), Numbered(sent))) {
            ASSERT_LT(held, c.capacity) << "stored into a full ring";
            stored.push_back(sent);
            ++puts;
        } else {
            ++refusals;
            ASSERT_GE(held, limit) << "refused entry " << sent << " with " << held << " held";
        }
        ++sent;
    };
    for (std::uint32_t i = 0; i < c.backlog; ++i)
        Arrive();
    for (std::uint32_t pass = 0; pass < 8u * c.capacity; ++pass) {
        for (std::uint32_t i = 0; i < c.arrivals; ++i)
            Arrive();
        ASSERT_EQ(RingPending(ring.get()), puts - takes) << "pass " << pass;
        if (puts != takes) {
            TakeExpecting(ring.get(), stored[next++]);
            ++takes;
        }
    }
    // Two arrivals per pass outrun one take: the ring fills and must refuse.
    if (c.arrivals > 1)
        EXPECT_GT(refusals, 0u);
    else
        EXPECT_EQ(refusals, 0u);
    while (puts != takes) {
        TakeExpecting(ring.get(), stored[next++]);
        ++takes;
    }
    TEventEntry entry{};
    EXPECT_FALSE(RingPeek(ring.get(), entry));
    EXPECT_EQ(ring->Count.load(), 0);
}

const BacklogCase kBacklogCases[] = {
    {"backlog0_one", 1024, 0, 1},    {"backlog1_one", 1024, 1, 1},     {"backlog3_one", 1024, 3, 1},
    {"backlog1000_one", 1024, 1000, 1}, {"backlog0_two", 1024, 0, 2},  {"backlog1_two", 1024, 1, 2},
    {"backlog3_two", 1024, 3, 2},    {"backlog1000_two", 1024, 1000, 2}, {"small_backlog3_one", 7, 3, 1},
    {"small_backlog3_two", 7, 3, 2},
};

INSTANTIATE_TEST_SUITE_P(Passes, RingBacklog, ::testing::ValuesIn(kBacklogCases),
                         [](const ::testing::TestParamInfo<BacklogCase>& info) { return info.param.name; });

// Removals the consumer has not handed over yet stay within the limit, and a
// look at the ring hands over all of them.
TEST(EventRing, RemovalsReachTheProducerWithinTheLimitAndAtEveryLook)
{
    RingPtr ring = MakeRing(64);  // may keep 4 removals back
    ASSERT_NE(ring, nullptr);
    for (std::uint32_t n = 0; n < 20; ++n)
        ASSERT_TRUE(RingPut(ring.get(), Numbered(n)));
    for (std::uint32_t n = 0; n < 10; ++n) {
        TakeExpecting(ring.get(), n);
        EXPECT_LE(ring->Count.load(), 20 - (n + 1) + RingHeldBackLimit(64)) << "after take " << n;
    }
    EXPECT_EQ(RingPending(ring.get()), 10);
    EXPECT_EQ(ring->Count.load(), 10);
    EXPECT_EQ(RingTakeCount(ring.get()), 10);
    EXPECT_EQ(RingPutCount(ring.get()), 20);
}

TEST(EventRing, PeekDoesNotRemove)
{
    RingPtr ring = MakeRing(3);
    ASSERT_NE(ring, nullptr);
    ASSERT_TRUE(RingPut(ring.get(), Numbered(1)));
    ASSERT_TRUE(RingPut(ring.get(), Numbered(2)));
    for (int i = 0; i < 3; ++i) {
        TEventEntry entry{};
        ASSERT_TRUE(RingPeek(ring.get(), entry));
        ExpectEntry(entry, 1);
    }
    EXPECT_EQ(ring->Count.load(), 2);
    TakeExpecting(ring.get(), 1);
    TakeExpecting(ring.get(), 2);
}

// The entry array's size is a 16-bit allocation: the largest capacity that
// fits depends on the entry's size (a pointer inside it), 4095 entries of 16
// bytes on 64-bit targets and 5461 of 12 on 32-bit ones.
TEST(EventRing, LargestCapacityFitsAndTheNextIsARangeErrorThatLeaksNothing)
{
    EXPECT_EQ(kMaxRingCapacity, sizeof(void*) == 8 ? 4095 : 5461);
    EXPECT_LE(std::size_t{kMaxRingCapacity} * sizeof(TEventEntry), 0xFFFFu);
    EXPECT_GT((std::size_t{kMaxRingCapacity} + 1) * sizeof(TEventEntry), 0xFFFFu);

    const std::size_t before = LockedBlocksInUse();
    {
        RingPtr ring = MakeRing(kMaxRingCapacity);
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->Capacity, kMaxRingCapacity);
        // The last slot is usable memory (ASan would object otherwise).
        for (std::uint32_t n = 0; n < kMaxRingCapacity; ++n)
            ASSERT_TRUE(RingPut(ring.get(), Numbered(n)));
        EXPECT_FALSE(RingPut(ring.get(), Numbered(0)));
    }
    EXPECT_EQ(LockedBlocksInUse(), before);

    for (std::uint16_t refused : {std::uint16_t(kMaxRingCapacity + 1), std::uint16_t(5462),
                                  std::uint16_t(0xFFFF)}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW((void)RingCreate(refused), std::range_error);
        EXPECT_EQ(LockedBlocksInUse(), before);
    }
}

TEST(EventRing, CapacityZeroGivesNullAndLeaksNothing)
{
    const std::size_t before = LockedBlocksInUse();
    EXPECT_EQ(RingCreate(0), nullptr);
    EXPECT_EQ(LockedBlocksInUse(), before);
}

TEST(EventRing, DestroyReleasesBothBlocksAndIgnoresNull)
{
    const std::size_t before = LockedBlocksInUse();
    RingDestroy(nullptr);
    EXPECT_EQ(LockedBlocksInUse(), before);

    TEventRing* ring = RingCreate(8);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(LockedBlocksInUse(), before + 2);  // the record and the entry array
    EXPECT_NE(ring->RecordHandle, nullptr);
    EXPECT_NE(ring->BufferHandle, nullptr);
    RingDestroy(ring);
    EXPECT_EQ(LockedBlocksInUse(), before);
}

}  // namespace
