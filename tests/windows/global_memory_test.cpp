// LockedAlloc on Windows hands out real global memory: a moveable block, locked
// once for its whole life, that LockedFree unlocks and frees.
#include "platform/locked_memory.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

class GlobalBlockSizes : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(GlobalBlockSizes, IsAMoveableBlockLockedOnceAndZeroed)
{
    const std::uint16_t size = GetParam();
    const std::size_t before = LockedBlocksInUse();
    TGlobalHandle handle = nullptr;
    auto* bytes = static_cast<std::uint8_t*>(LockedAlloc(size, handle));
    ASSERT_NE(bytes, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(LockedBlocksInUse(), before + 1);

    // A moveable block's handle is not its address; the system maps one to
    // the other only while it knows the block as ours.
    EXPECT_NE(static_cast<void*>(handle), static_cast<void*>(bytes));
    EXPECT_EQ(GlobalHandle(bytes), handle);
    EXPECT_GE(GlobalSize(handle), size);
    // Locked exactly once: it stays put until LockedFree, and one unlock
    // there is enough to let it go.
    EXPECT_EQ(GlobalFlags(handle) & GMEM_LOCKCOUNT, 1u);

    std::size_t nonZero = 0;
    for (std::size_t i = 0; i < size; ++i)
        nonZero += bytes[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    bytes[0] = 0x5A;
    bytes[size - 1] = 0xA5;
    // Another lock of the same block sees the same, unmoved bytes.
    auto* again = static_cast<std::uint8_t*>(GlobalLock(handle));
    EXPECT_EQ(again, bytes);
    GlobalUnlock(handle);
    EXPECT_EQ(GlobalFlags(handle) & GMEM_LOCKCOUNT, 1u);

    LockedFree(handle, bytes);
    EXPECT_EQ(LockedBlocksInUse(), before);
}

// 65532 bytes: the entry array of the largest ring (5461 entries of 12 bytes).
INSTANTIATE_TEST_SUITE_P(Sizes, GlobalBlockSizes,
                         ::testing::Values<std::uint16_t>(1, 12, 64, 4096, 65532, 65535));

TEST(GlobalBlock, LockedFreeGivesTheBlockBackToTheSystem)
{
    TGlobalHandle handle = nullptr;
    void* bytes = LockedAlloc(65532, handle);
    ASSERT_NE(bytes, nullptr);
    LockedFree(handle, bytes);
    // Nothing was allocated since, so the handle can't have been reused.
    EXPECT_EQ(GlobalFlags(handle), static_cast<UINT>(GMEM_INVALID_HANDLE));
}

}  // namespace
