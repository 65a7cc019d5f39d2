#include "header_queue.h"

#include "input_header.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned char kSysexStart = 0xF0;
constexpr unsigned char kSysexEnd = 0xF7;

// lpNext is a plain pointer in the winmm layout; both threads reach it, so it is
// accessed atomically in place.
std::atomic_ref<MIDIHDR*> Next(MIDIHDR* header) noexcept
{
    return std::atomic_ref<MIDIHDR*>(header->lpNext);
}

}  // namespace

// --- HeaderQueue --------------------------------------------------------------

HeaderQueue::HeaderQueue() noexcept : head_(&stub_), tail_(&stub_) {}

void HeaderQueue::Push(MIDIHDR* header) noexcept
{
    Next(header).store(nullptr, std::memory_order_relaxed);
    MIDIHDR* previous = head_.exchange(header, std::memory_order_acq_rel);
    Next(previous).store(header, std::memory_order_release);
}

MMRESULT HeaderQueue::Add(MIDIHDR* header, UINT headerSize) noexcept
{
    if (const MMRESULT refused = QueueInputHeader(header, headerSize))
        return refused;
    queued_.fetch_add(1, std::memory_order_seq_cst);
    Push(header);
    return MMSYSERR_NOERROR;
}

MIDIHDR* HeaderQueue::Take() noexcept
{
    MIDIHDR* tail = tail_;
    MIDIHDR* next = Next(tail).load(std::memory_order_acquire);
    if (tail == &stub_) {
        if (next == nullptr)
            return nullptr;
        tail_ = next;
        tail = next;
        next = Next(next).load(std::memory_order_acquire);
    }
    if (next != nullptr) {
        tail_ = next;
        return tail;
    }
    // tail is the last header linked. The producer may be between its exchange
    // and its link: then the header isn't complete yet, and it is taken next
    // time.
    if (tail != head_.load(std::memory_order_acquire))
        return nullptr;
    Push(&stub_);
    next = Next(tail).load(std::memory_order_acquire);
    if (next != nullptr) {
        tail_ = next;
        return tail;
    }
    return nullptr;
}

// --- SysexAssembler -----------------------------------------------------------

void SysexAssembler::HandBack(UINT message, DWORD timeStamp) noexcept
{
    MIDIHDR* header = filling_;
    filling_ = nullptr;
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    queue_.Returned();
    callback_(handle_, message, instance_, reinterpret_cast<DWORD_PTR>(header), timeStamp);
}

void SysexAssembler::Feed(const unsigned char* bytes, std::size_t size, DWORD timeStamp) noexcept
{
    if (size == 0)
        return;
    if (bytes[0] == kSysexStart) {
        if (inMessage_)
            Interrupt(timeStamp);
        inMessage_ = true;
    } else if (!inMessage_) {
        return;  // a continuation of nothing: the start was lost
    }
    std::size_t offset = 0;
    while (offset < size) {
        if (filling_ == nullptr) {
            filling_ = queue_.Take();
            if (filling_ == nullptr)
                break;  // no header: the rest of this part is dropped
            filling_->dwBytesRecorded = 0;
        }
        const std::size_t room = filling_->dwBufferLength - filling_->dwBytesRecorded;
        // Up to the end byte, if this part has one: what follows it is not
        // system-exclusive.
        const unsigned char* end = static_cast<const unsigned char*>(
            std::memchr(bytes + offset, kSysexEnd, size - offset));
        const std::size_t wanted = end != nullptr ? static_cast<std::size_t>(end - bytes) + 1 - offset
                                                  : size - offset;
        const std::size_t part = std::min(room, wanted);
        if (part != 0)
            std::memcpy(filling_->lpData + filling_->dwBytesRecorded, bytes + offset, part);
        filling_->dwBytesRecorded += static_cast<DWORD>(part);
        offset += part;
        const bool ended = end != nullptr && part == wanted;
        if (ended || filling_->dwBytesRecorded == filling_->dwBufferLength)
            HandBack(MIM_LONGDATA, timeStamp);
        if (ended) {
            inMessage_ = false;
            return;
        }
    }
    if (offset < size) {
        // Dropped for want of a header; an end byte in the dropped rest still
        // ends the message.
        if (std::memchr(bytes + offset, kSysexEnd, size - offset) != nullptr)
            inMessage_ = false;
    }
}

void SysexAssembler::Deliver(const unsigned char* bytes, std::size_t size, DWORD timeStamp) noexcept
{
    if (size == 0 || bytes == nullptr)
        return;
    const unsigned char first = bytes[0];
    if (first == kSysexStart || (first < 0x80 && inMessage_)) {
        Feed(bytes, size, timeStamp);
        return;
    }
    if (Interrupts(first))
        Interrupt(timeStamp);
    DWORD packed = 0;
    const std::size_t packedSize = size < 3 ? size : 3;
    for (std::size_t i = 0; i < packedSize; ++i)
        packed |= static_cast<DWORD>(bytes[i]) << (8 * i);
    // An event has no running status to lean on: a line made of a data byte
    // with no status of its own would show a message nobody sent.
    const bool message = size <= 3 && first >= 0x80;
    callback_(handle_, message ? MIM_DATA : MIM_ERROR, instance_, packed, timeStamp);
}

void SysexAssembler::Interrupt(DWORD timeStamp) noexcept
{
    if (filling_ != nullptr)
        HandBack(MIM_LONGERROR, timeStamp);
    inMessage_ = false;
}

void SysexAssembler::Flush(DWORD timeStamp) noexcept
{
    if (filling_ != nullptr)
        HandBack(MIM_LONGDATA, timeStamp);
}
