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

bool RingPut(TEventRing* ring, const TEventEntry& entry) noexcept
{
    // producerCount is never below Count (only we raise Count), so a slot it
    // shows as free is free. Only when it says "full" do we look at Count again.
    // acquire: pairs with the consumer's release decrement, so the slot we are
    // about to overwrite has been read to the end before we write it.
    if (ring->producerCount >= ring->Capacity) {
        ring->producerCount = ring->Count.load(std::memory_order_acquire);
        if (ring->producerCount >= ring->Capacity)
            return false;
    }
    *ring->PutPtr = entry;
    if (++ring->PutPtr == ring->EndPtr)
        ring->PutPtr = ring->StartPtr;
    // release: the entry written above becomes visible no later than the count
    // that announces it. acquire: the value we learn here includes the
    // consumer's decrements, and with them the release of the slots they freed,
    // which is what lets the cached bound above skip the load next time.
    ring->producerCount =
        static_cast<std::uint16_t>(ring->Count.fetch_add(1, std::memory_order_acq_rel) + 1);
    return true;
}

bool RingPeek(TEventRing* ring, TEventEntry& entry) noexcept
{
    // consumerCount is never above Count (only we lower Count), so while it is
    // positive the entry at GetPtr is published. When it reaches 0 we ask Count.
    // acquire: pairs with the producer's release increment, so the entry's
    // words are complete when we copy them.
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
    // release: our reads of the slot are done before the producer can learn
    // that it is free. acquire: the count we learn covers entries the producer
    // published, so the next peek may read them without asking again.
    ring->consumerCount =
        static_cast<std::uint16_t>(ring->Count.fetch_sub(1, std::memory_order_acq_rel) - 1);
    return true;
}
