#include "locked_memory.h"

#include <atomic>

#include <cstddef>
#include <sys/mman.h>

namespace {

// Each block is a private mapping of its own: the kernel hands it out zeroed,
// page-aligned and never moved, and munmap drops its lock with it, so no lock
// outlives its block or leaks onto a neighbour's page. The mapping's length is
// kept in a prefix; the caller's block starts one cache line further on.
constexpr std::size_t kPrefix = 64;

}  // namespace

static std::atomic<std::size_t> g_blocksInUse{0};

void* LockedAlloc(std::uint16_t size, TGlobalHandle& handle) noexcept
{
    handle = nullptr;
    if (size == 0)
        return nullptr;  // as GlobalLock refuses a zero-byte block
    const std::size_t length = kPrefix + size;
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    // A refused mlock (a low RLIMIT_MEMLOCK) only means the block may be paged
    // out. Failing the allocation for it would leave such a user with a tool
    // that silently receives nothing, so it is not treated as a failure.
    (void)mlock(base, length);
    *static_cast<std::size_t*>(base) = length;
    handle = base;
    g_blocksInUse.fetch_add(1, std::memory_order_relaxed);
    return static_cast<char*>(base) + kPrefix;
}

void LockedFree(TGlobalHandle handle, void* /*pointer*/) noexcept
{
    if (handle == nullptr)
        return;
    g_blocksInUse.fetch_sub(1, std::memory_order_relaxed);
    munmap(handle, *static_cast<std::size_t*>(handle));
}

std::size_t LockedBlocksInUse() noexcept
{
    return g_blocksInUse.load(std::memory_order_relaxed);
}
