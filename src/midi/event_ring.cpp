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

// Each side keeps its own bound of Count, on its own line: the producer an
// upper bound (only it raises Count, and it raises the bound with it), the
// consumer a lower bound (only it lowers Count, likewise). A side reads the
// shared Count only when its bound says "full" or "empty", and then with
// acquire. The single add or subtract per entry therefore needs only release:
// its result is not used, so it has nothing to acquire. Every change of Count
// is a read-modify-write, so the release of each one heads a release sequence
// that every later value of Count continues; an acquire load that sees any of
// those values synchronises with all the releases before it.

bool RingPut(TEventRing* ring, const TEventEntry& entry) noexcept
{
    // A slot that the bound shows as free was freed by a decrement that our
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
    // release: the entry written above is complete before any count that
    // announces it can be seen.
    ring->Count.fetch_add(1, std::memory_order_release);
    ++ring->producerCount;
    return true;
}

bool RingPeek(TEventRing* ring, TEventEntry& entry) noexcept
{
    // An entry within the bound was announced by an increment that our last
    // acquire load of Count saw, so its words are complete when we copy them.
    if (ring->consumerCount == 0) {
        ring->consumerCount = ring->Count.load(std::memory_order_acquire);
        if (ring->consumerCount == 0)
            return false;
    }
    entry = *ring->GetPtr;
    return true;
}

bool RingRemove(TEventRing* ring) noexcept
{
    if (ring->consumerCount == 0) {
        ring->consumerCount = ring->Count.load(std::memory_order_acquire);
        if (ring->consumerCount == 0)
            return false;
    }
    if (++ring->GetPtr == ring->EndPtr)
        ring->GetPtr = ring->StartPtr;
    // release: our reads of the slot are finished before the producer can
    // learn that it is free and write it again.
    ring->Count.fetch_sub(1, std::memory_order_release);
    --ring->consumerCount;
    return true;
}
