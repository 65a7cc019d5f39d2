// Memory that a driver callback may touch: zero-filled, fixed in place and
// kept resident for its whole life.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include "mm_types.h"
using TGlobalHandle = HGLOBAL;
#else
// Outside Windows a block is its own handle.
using TGlobalHandle = void*;
#endif

// Returns the block and sets handle, or returns null (handle null) when the
// block can't be had. A size of 0 never yields a block.
void* LockedAlloc(std::uint16_t size, TGlobalHandle& handle) noexcept;

// Releases a block from LockedAlloc; a null handle is ignored. The pointer is
// accepted for symmetry with LockedAlloc and not used.
void LockedFree(TGlobalHandle handle, void* pointer) noexcept;

// Blocks handed out and not yet released, so that tests can prove that every
// path gives back what it took.
std::size_t LockedBlocksInUse() noexcept;
