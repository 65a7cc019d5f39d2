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
    ring->consumerHoldLimit = RingHeldBackLimit(capacity);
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
// subtraction when they exceed RingHeldBackLimit, when it has removed every
// entry it knew of, and whenever it looks at Count (RingPending), so the line
// that holds Count moves once per batch on its side instead of once per entry,
// and the producer is never kept from more than RingHeldBackLimit free slots.
// (Publishing only when the view ran out let a consumer that keeps a backlog,
// looking at Count before every take, starve the producer: Count then only
// grew, and a ring with three entries held refused as full.) A
// side reads the shared Count only when its view says "full" or "empty", and
// then with acquire (seq_cst, for the reason given in RingPut). The add and
// the subtract need only release: their results are not used, so they have
// nothing to acquire. Every change of Count is a
// read-modify-write, so the release of each one heads a release sequence that
// every later value of Count continues; an acquire load that sees any of those
// values synchronises with all the releases before it.

bool RingHasRoom(TEventRing* ring, std::uint16_t entries) noexcept
{
    // A slot that the bound shows as free was freed by a subtraction that our
    // last acquire load of Count saw, so the consumer's reads of it happen
    // before our write in RingPut.
    const auto fits = [&] { return static_cast<std::uint32_t>(ring->producerCount) + entries <= ring->Capacity; };
    if (!fits())
        ring->producerCount = ring->Count.load(std::memory_order_acquire);
    return fits();
}

bool RingPut(TEventRing* ring, const TEventEntry& entry) noexcept
{
    if (!RingHasRoom(ring))
        return false;
    *ring->PutPtr = entry;
    if (++ring->PutPtr == ring->EndPtr)
        ring->PutPtr = ring->StartPtr;
    ++ring->producerPuts;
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

namespace {

// Gives the producer the slots of every removal made so far, and returns what
// Count was before (for RingPending, which needs it anyway). release at
// least: our reads of those slots are finished before the producer can learn
// they are free and write them again. seq_cst where the caller also uses the
// result as its look at Count (RefreshConsumerView says why).
std::uint16_t PublishRemovals(TEventRing* ring, std::memory_order order) noexcept
{
    const std::uint16_t before = ring->Count.fetch_sub(ring->consumerRemoved, order);
    ring->consumerRemoved = 0;
    return before;
}

}  // namespace

bool RingRemove(TEventRing* ring) noexcept
{
    if (ring->consumerCount == 0 && !RefreshConsumerView(ring))
        return false;
    if (++ring->GetPtr == ring->EndPtr)
        ring->GetPtr = ring->StartPtr;
    --ring->consumerCount;
    ++ring->consumerRemoved;
    ++ring->consumerTakes;
    // The view ran out (the next look needs Count anyway), or the batch
    // reached the most we may keep from the producer.
    if (ring->consumerCount == 0 || ring->consumerRemoved > ring->consumerHoldLimit)
        PublishRemovals(ring, std::memory_order_release);
    return true;
}

std::uint16_t RingPending(TEventRing* ring) noexcept
{
    // A look at Count, as in RefreshConsumerView, and the removals made so
    // far published with it: one read-modify-write does both. Count never
    // falls below the entries in view plus the removals not yet taken off it.
    std::uint16_t count;
    if (ring->consumerRemoved == 0) {
        count = ring->Count.load(std::memory_order_seq_cst);
    } else {
        const std::uint16_t removed = ring->consumerRemoved;
        count = static_cast<std::uint16_t>(PublishRemovals(ring, std::memory_order_seq_cst) - removed);
    }
    ring->consumerCount = count;
    return count;
}

std::uint16_t RingPutCount(const TEventRing* ring) noexcept
{
    return ring->producerPuts;
}

std::uint16_t RingTakeCount(const TEventRing* ring) noexcept
{
    return ring->consumerTakes;
}
