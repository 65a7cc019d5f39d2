/*
 * Each step checks or flips the prepared, queued and done bits in the header's own dwFlags, so a
 * refused call leaves the header unchanged.
 */
#include "input_header.h"

#include <algorithm>
#include <cstring>

MMRESULT PrepareInputHeader(MIDIHDR* header, UINT headerSize) noexcept
{
    if (header == nullptr || header->lpData == nullptr || headerSize < sizeof(MIDIHDR))
        return MMSYSERR_INVALPARAM;
    header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT UnprepareInputHeader(MIDIHDR* header, UINT headerSize) noexcept
{
    if (header == nullptr || headerSize < sizeof(MIDIHDR))
        return MMSYSERR_INVALPARAM;
    if (header->dwFlags & MHDR_INQUEUE)
        return MIDIERR_STILLPLAYING;
    header->dwFlags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT QueueInputHeader(MIDIHDR* header, UINT headerSize) noexcept
{
    if (header == nullptr || headerSize < sizeof(MIDIHDR))
        return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & MHDR_PREPARED))
        return MIDIERR_UNPREPARED;
    if (header->dwFlags & MHDR_INQUEUE)
        return MIDIERR_STILLPLAYING;
    // The prepared bit survives, so a header handed back can be queued again without a new
    // prepare.
    header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    header->dwBytesRecorded = 0;
    return MMSYSERR_NOERROR;
}

std::size_t FillInputHeader(MIDIHDR* header, const unsigned char* bytes, std::size_t size) noexcept
{
    // With 300 bytes and a 120-byte buffer, part is 120, and the caller can carry on from offset
    // 120 with another header.
    const std::size_t part = std::min<std::size_t>(size, header->dwBufferLength);
    // memcpy needs valid pointers even for zero bytes, so an empty block may come with null bytes.
    if (part != 0)
        std::memcpy(header->lpData, bytes, part);
    header->dwBytesRecorded = static_cast<DWORD>(part);
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    return part;
}
