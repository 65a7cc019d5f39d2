/*
 * Replaces the global operator new with one over malloc that first consults two process-wide
 * flags: one is used up by the allocation it fails, the other holds until a scope object changes
 * it.
 */
#include "failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic: the fake driver's thread allocates too.
std::atomic<bool> g_failNext{false};
std::atomic<bool> g_failing{false};

}  // namespace

void FailNextAllocation() noexcept
{
    g_failNext.store(true);
}

bool AllocationFailureArmed() noexcept
{
    return g_failNext.load();
}

FailingAllocations::FailingAllocations(bool fail) noexcept
{
    g_failing.store(fail);
}

FailingAllocations::~FailingAllocations()
{
    g_failing.store(false);
}

// Keeps the flag it cleared, so that nested ones each put back what they found. A failure armed by
// FailNextAllocation still strikes meanwhile.
AllocationsAllowed::AllocationsAllowed() noexcept : failing_(g_failing.exchange(false)) {}

AllocationsAllowed::~AllocationsAllowed()
{
    g_failing.store(failing_);
}

void* operator new(std::size_t size)
{
    // The lasting flag is tested first, so a failure it causes leaves the single one armed. The
    // exchange lets just one of several racing threads take that one.
    if (g_failing.load() || (g_failNext.load() && g_failNext.exchange(false)))
        throw std::bad_alloc();
    // malloc(0) may return null, which would pass for exhausted memory here.
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
