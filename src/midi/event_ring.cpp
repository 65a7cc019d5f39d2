#include "event_ring.h"

#include <new>
#include <stdexcept>

static_assert(sizeof(TEventRing) <= 0xFFFF, "the ring record must fit a 16-bit allocation");
static_assert(std::atomic<std::uint16_t>::is_always_lock_free,
              "the driver callback may not take a lock");

TEventRing* RingCreate(std::uint16_t capacity)
{
    // Checked before anything is allocated, so that the error leaks nothing.
    const unsigned long bytes = static_cast<unsigned long>(capacity) * sizeof(TEventEntry);
    if (bytes > 0xFFFF)
        throw std::range_error("Range check error");

    TGlobalHandle recordHandle;
    void* record = LockedAlloc(sizeof(TEventRing), recordHandle);
    if (record == nullptr)
        return nullptr;
    TGlobalHandle bufferHandle;
    auto* entries = static_cast<TEventEntry*>(LockedAlloc(static_cast<std::uint16_t>(bytes), bufferHandle));
    if (entries == nullptr) {
        LockedFree(recordHandle, record);
        return nullptr;
    }

    auto* ring = new (record) TEventRing{};
    ring->RecordHandle = recordHandle;
    ring->BufferHandle = bufferHandle;
    ring->StartPtr = entries;
    ring->EndPtr = entries + capacity;
    ring->PutPtr = entries;
    ring->GetPtr = entries;
    ring->Capacity = capacity;
    // Nothing else sees the ring yet; handing its address to the driver (through
    // the device open call) is what publishes these plain writes.
    ring->Count.store(0, std::memory_order_relaxed);
    return ring;
}

void RingDestroy(TEventRing* ring) noexcept
{
    if (ring == nullptr)
        return;
    const TGlobalHandle recordHandle = ring->RecordHandle;
    LockedFree(ring->BufferHandle, ring->StartPtr);
    ring->~TEventRing();
    LockedFree(recordHandle, ring);
}

// Each side keeps its own view of Count, on its own line. The producer keeps an
// upper bound (only it raises Count, and it raises the bound with it). The
// consumer keeps the number of entries it knows of and has not removed yet,
// and the removals it has not yet taken off Count: it takes them off in one
// subtraction when it has removed every entry it knew of, so the line that
// holds Count moves once per batch on its side instead of once per entry. A
// side reads the shared Count only when its view says "full" or "empty", and
// then with acquire (seq_cst, for the reason given in RingPut). The add and
// the subtract need only release: their results are not used, so they have
// nothing to acquire. Every change of Count is a
// read-modify-write, so the release of each one heads a release sequence that
// every later value of Count continues; an acquire load that sees any of those
// values synchronises with all the releases before it.

bool RingPut(TEventRing* ring, const TEventEntry& entry) noexcept
{
    // A slot that the bound shows as free was freed by a subtraction that our
    // last acquire load of Count saw, so the consumer's reads of it happen
    // before our write below.
    if (ring->producerCount >= ring->Capacity) {
        ring->producerCount = ring->Count.load(std::memory_order_acquire);
        if (ring->producerCount >= ring->Capacity)
            return false;
    }
    *ring->PutPtr = entry;
    if (++ring->PutPtr == ring->EndPtr)
        ring->PutPtr = ring->StartPtr;
    // release at least: the entry written above is complete before any count
    // that announces it can be seen. seq_cst for the driver callback, which
    // reads its notification flag after this (midi_callback.cpp says why); on
    // common processors a read-modify-write costs the same either way.
    ring->Count.fetch_add(1, std::memory_order_seq_cst);
    ++ring->producerCount;
    return true;
}

namespace {

// Called when the consumer has no entry in view; its removals are all on
// Count then (RingRemove takes them off as the view runs out).
bool RefreshConsumerView(TEventRing* ring) noexcept
{
    // acquire at least: every entry this count announces is complete. seq_cst
    // pairs with RingPut's increment for the notification flag (see
    // midi_callback.cpp).
    ring->consumerCount = ring->Count.load(std::memory_order_seq_cst);
    return ring->consumerCount != 0;
}

}  // namespace

bool RingPeek(TEventRing* ring, TEventEntry& entry) noexcept
{
    // An entry in view was announced by an increment that our last acquire
    // load of Count saw, so its words are complete when we copy them.
    if (ring->consumerCount == 0 && !RefreshConsumerView(ring))
        return false;
    entry = *ring->GetPtr;
    return true;
}

bool RingRemove(TEventRing* ring) noexcept
{
    if (ring->consumerCount == 0 && !RefreshConsumerView(ring))
        return false;
    if (++ring->GetPtr == ring->EndPtr)
        ring->GetPtr = ring->StartPtr;
    --ring->consumerCount;
    ++ring->consumerRemoved;
    if (ring->consumerCount == 0) {
        // The batch is done: the producer may have the slots back. release:
        // our reads of them are finished before it can learn they are free
        // and write them again.
        ring->Count.fetch_sub(ring->consumerRemoved, std::memory_order_release);
        ring->consumerRemoved = 0;
    }
    return true;
}

std::uint16_t RingPending(TEventRing* ring) noexcept
{
    // As in RefreshConsumerView. Count never falls below the entries in view
    // plus the removals not yet taken off it, so the difference is at least
    // the view, and may become the new one.
    const std::uint16_t count = ring->Count.load(std::memory_order_seq_cst);
    ring->consumerCount = static_cast<std::uint16_t>(count - ring->consumerRemoved);
    return ring->consumerCount;
}
