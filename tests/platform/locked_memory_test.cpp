/*
 * Checks that LockedAlloc hands out zeroed, writable memory with a handle, and that LockedFree
 * takes it back through that handle. LockedBlocksInUse ties the two together: most tests read it
 * first and expect it to rise by one for each block and to return to where it began. Comparing
 * with that first reading, not with zero, keeps blocks held elsewhere from mattering.
 */
#include "platform/locked_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

class LockedAllocSizes : public ::testing::TestWithParam<std::uint16_t> {};

// A driver reads fields it was never given as zero (a fresh MIDIHDR's flags, a
// fresh ring's counters), so every byte must be zero, up to the last one.
TEST_P(LockedAllocSizes, GivesZeroedWritableBlockAndCountsIt)
{
    const std::size_t before = LockedBlocksInUse();
    TGlobalHandle handle = nullptr;
    auto* bytes = static_cast<std::uint8_t*>(LockedAlloc(GetParam(), handle));
    ASSERT_NE(bytes, nullptr);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(LockedBlocksInUse(), before + 1);

    // Counts instead of asserting byte by byte, so a bad block gives one failure, not thousands.
    std::size_t nonZero = 0;
    for (std::size_t i = 0; i < GetParam(); ++i)
        nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    for (std::size_t i = 0; i < GetParam(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i);

    LockedFree(handle, bytes);
    EXPECT_EQ(LockedBlocksInUse(), before);
}

// Covers one byte, both sides of 4096, and 65535, the largest size the 16-bit parameter can carry.
INSTANTIATE_TEST_SUITE_P(Sizes, LockedAllocSizes,
                         ::testing::Values<std::uint16_t>(1, 12, 64, 4095, 4096, 65535));

// Blocks released and taken again come back zeroed too, not with the bytes
// their previous owner left.
TEST(LockedAlloc, ReusedMemoryIsZeroedAgain)
{
    for (int round = 0; round < 8; ++round) {
        TGlobalHandle handle = nullptr;
        auto* bytes = static_cast<std::uint8_t*>(LockedAlloc(256, handle));
        ASSERT_NE(bytes, nullptr);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(bytes[i], 0) << "round " << round << " byte " << i;
        // Leaves a pattern with no zero byte, so memory that comes round again uncleared fails the
        // check above.
        for (int i = 0; i < 256; ++i)
            bytes[i] = 0xA5;
        LockedFree(handle, bytes);
    }
}

TEST(LockedAlloc, ZeroSizeGivesNullWithoutHandle)
{
    const std::size_t before = LockedBlocksInUse();
    // Starts with a handle that isn't null, so the test shows that LockedAlloc itself clears it.
    TGlobalHandle handle = reinterpret_cast<TGlobalHandle>(std::uintptr_t{0x1234});
    EXPECT_EQ(LockedAlloc(0, handle), nullptr);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(LockedBlocksInUse(), before);
}

TEST(LockedFree, NullHandleIsIgnored)
{
    const std::size_t before = LockedBlocksInUse();
    int unrelated = 0;
    LockedFree(nullptr, nullptr);
    // The null handle alone must decide: this pointer is to a stack variable, which must never be
    // freed.
    LockedFree(nullptr, &unrelated);
    EXPECT_EQ(LockedBlocksInUse(), before);
}

TEST(LockedAlloc, ManyBlocksAreDistinctAndAllGiveBack)
{
    const std::size_t before = LockedBlocksInUse();
    struct Block {
        TGlobalHandle handle;
        std::uint8_t* bytes;
    };
    std::vector<Block> blocks;
    for (int i = 0; i < 64; ++i) {
        Block block{};
        block.bytes = static_cast<std::uint8_t*>(LockedAlloc(100, block.handle));
        ASSERT_NE(block.bytes, nullptr);
        // Marks the first and last byte with the block's number. If two blocks overlapped there, a
        // later mark would overwrite an earlier one and the comparison below would fail.
        block.bytes[0] = static_cast<std::uint8_t>(i);
        block.bytes[99] = static_cast<std::uint8_t>(i);
        blocks.push_back(block);
    }
    EXPECT_EQ(LockedBlocksInUse(), before + 64);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(blocks[i].bytes[0], i);
        EXPECT_EQ(blocks[i].bytes[99], i);
    }
    for (const Block& block : blocks)
        LockedFree(block.handle, block.bytes);
    EXPECT_EQ(LockedBlocksInUse(), before);
}

}  // namespace
