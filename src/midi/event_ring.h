// A fixed-capacity ring of received messages, living in locked memory. The
// driver callback is its only writer (RingPut); the GUI thread its only reader
// (RingPeek, RingRemove). Count is the one field both threads change.
#pragma once

#include "platform/locked_memory.h"
#include "platform/mm_types.h"

#include <atomic>
#include <cstdint>

struct TEventEntry {
    std::uint32_t TimeStamp;  // the driver's time stamp
    std::uint32_t ShortData;  // packed short message; 0 for system-exclusive
    MIDIHDR* LongHeader;      // returned system-exclusive buffer; null for short
};

// Fields keep their documented order. The padding between them puts what only
// the producer touches, what only the consumer touches, and Count on cache lines
// of their own, so that a put and a remove running side by side fight over one
// line (Count's), not three. Padding of a full line works at any base address,
// which matters because locked blocks are not cache-line aligned everywhere.
struct TEventRing {
    TGlobalHandle RecordHandle;
    TGlobalHandle BufferHandle;
    TEventEntry* StartPtr;
    TEventEntry* EndPtr;
    char padProducer[64];
    TEventEntry* PutPtr;          // producer only
    std::uint16_t producerCount;  // producer only: an upper bound of Count
    std::uint16_t producerPuts;   // producer only: entries stored so far, modulo 2^16
    char padConsumer[64];
    TEventEntry* GetPtr;            // consumer only
    std::uint16_t consumerCount;    // consumer only: entries it knows of and has not removed
    std::uint16_t consumerRemoved;  // consumer only: removals not yet taken off Count
    std::uint16_t consumerTakes;    // consumer only: entries removed so far, modulo 2^16
    std::uint16_t consumerHoldLimit;  // consumer only: RingHeldBackLimit(Capacity)
    char padCapacity[64];
    std::uint16_t Capacity;
    char padCount[64];
    std::atomic<std::uint16_t> Count;
    char padEnd[64];
};

// The largest capacity whose entry array fits a 16-bit allocation size.
constexpr std::uint16_t kMaxRingCapacity = 0xFFFF / sizeof(TEventEntry);

// Returns the ring, or null when locked memory can't be had (a capacity of 0
// always gives null). A capacity above kMaxRingCapacity raises std::range_error.
TEventRing* RingCreate(std::uint16_t capacity);
void RingDestroy(TEventRing* ring) noexcept;

// Producer side: stores a copy of entry, or returns false when the ring is
// full; nothing held is overwritten. Constant time, no lock, no allocation.
bool RingPut(TEventRing* ring, const TEventEntry& entry) noexcept;
// Producer side: whether the next `entries` RingPuts will store. Only the
// consumer changes the answer, and only from false to true.
bool RingHasRoom(TEventRing* ring, std::uint16_t entries = 1) noexcept;

// The most removals the consumer keeps from the producer at any time: a
// sixteenth of the capacity (0 below 16 entries). RingPut therefore refuses
// only when the entries held, puts less completed removals, are at least
// Capacity - RingHeldBackLimit(Capacity).
constexpr std::uint16_t RingHeldBackLimit(std::uint16_t capacity) noexcept
{
    return static_cast<std::uint16_t>(capacity / 16);
}

// Entries stored since the ring was made, modulo 2^16: the producer's side.
// The position of something that happened between two puts (a loss).
std::uint16_t RingPutCount(const TEventRing* ring) noexcept;

// Consumer side. Removals reach Count (and so the producer) in batches: when
// more than RingHeldBackLimit of them are waiting, when the consumer has
// removed every entry it knew of, and at every RingPending.
bool RingPeek(TEventRing* ring, TEventEntry& entry) noexcept;
bool RingRemove(TEventRing* ring) noexcept;
// The entries held, as the consumer sees them; hands the producer every
// removal made so far.
std::uint16_t RingPending(TEventRing* ring) noexcept;
// Entries removed since the ring was made, modulo 2^16: the consumer's side.
// Equal to RingPutCount's value at a moment when the consumer has taken
// everything stored before it.
std::uint16_t RingTakeCount(const TEventRing* ring) noexcept;
