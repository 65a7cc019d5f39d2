// The life of a system-exclusive input header as winmm defines it, for the
// drivers that emulate winmm (RtMidi, the fake): prepared, queued, filled and
// handed back done. Callers hold whatever lock guards their queue.
#pragma once

#include "mm_types.h"

#include <cstddef>

// Marks header prepared; preparing twice is harmless.
MMRESULT PrepareInputHeader(MIDIHDR* header, UINT headerSize) noexcept;
// Clears the prepared mark; a header still queued is refused.
MMRESULT UnprepareInputHeader(MIDIHDR* header, UINT headerSize) noexcept;
// Checks that header may be queued and marks it queued and empty; the caller
// then appends it to its queue.
MMRESULT QueueInputHeader(MIDIHDR* header, UINT headerSize) noexcept;
// Copies as much of bytes as the buffer holds, records the count and marks
// the header done, no longer queued. Returns the number of bytes taken.
std::size_t FillInputHeader(MIDIHDR* header, const unsigned char* bytes, std::size_t size) noexcept;
