#include "locked_memory.h"

#include <atomic>

// GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE: a moveable block must be
// locked to get an address, and it stays where it is until unlocked, which is
// what a driver callback needs.
constexpr UINT kLockedFlags = 0x2042;

static std::atomic<std::size_t> g_blocksInUse{0};

void* LockedAlloc(std::uint16_t size, TGlobalHandle& handle) noexcept
{
    handle = nullptr;
    HGLOBAL block = GlobalAlloc(kLockedFlags, size);
    if (block == nullptr)
        return nullptr;
    void* pointer = GlobalLock(block);
    if (pointer == nullptr) {
        GlobalFree(block);
        return nullptr;
    }
    handle = block;
    g_blocksInUse.fetch_add(1, std::memory_order_relaxed);
    return pointer;
}

void LockedFree(TGlobalHandle handle, void* /*pointer*/) noexcept
{
    if (handle == nullptr)
        return;
    g_blocksInUse.fetch_sub(1, std::memory_order_relaxed);
    GlobalUnlock(handle);
    GlobalFree(handle);
}

std::size_t LockedBlocksInUse() noexcept
{
    return g_blocksInUse.load(std::memory_order_relaxed);
}
