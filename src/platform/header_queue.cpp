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

void SysexAssembler::End() noexcept
{
    inMessage_ = false;
    if (lostBytes_ == 0)
        return;
    const DWORD lost = lostBytes_;
    lostBytes_ = 0;
    callback_(handle_, MIM_KEYTRACE_SYSEXLOST, instance_, lost, 0);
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
    // Up to the end byte, if this part has one: what follows it is not
    // system-exclusive.
    const auto* end = static_cast<const unsigned char*>(std::memchr(bytes, kSysexEnd, size));
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - bytes) + 1 : size;
    std::size_t offset = 0;
    // Once bytes went missing, a header that came free since would join the
    // rest of the message to what was shown before the gap as if whole.
    while (offset < length && lostBytes_ == 0) {
        if (filling_ == nullptr) {
            filling_ = queue_.Take();
            if (filling_ == nullptr)
                break;
            filling_->dwBytesRecorded = 0;
        }
        const std::size_t room = filling_->dwBufferLength - filling_->dwBytesRecorded;
        const std::size_t part = std::min(room, length - offset);
        if (part != 0)
            std::memcpy(filling_->lpData + filling_->dwBytesRecorded, bytes + offset, part);
        filling_->dwBytesRecorded += static_cast<DWORD>(part);
        offset += part;
        if ((end != nullptr && offset == length) || filling_->dwBytesRecorded == filling_->dwBufferLength)
            HandBack(MIM_LONGDATA, timeStamp);
    }
    // A count past a DWORD's range stays at its largest (the report then
    // reads "at least" that many).
    const std::size_t missing = length - offset;
    const DWORD limit = ~DWORD{0};
    lostBytes_ = missing > limit - lostBytes_ ? limit : lostBytes_ + static_cast<DWORD>(missing);
    if (end != nullptr)
        End();
}

void SysexAssembler::Deliver(const unsigned char* bytes, std::size_t size, DWORD timeStamp) noexcept
{
    if (size == 0 || bytes == nullptr)
        return;
    const unsigned char first = bytes[0];
    // An F7 of its own continues and ends the message under way: the
    // sequencer's bridges hand a message on in pieces, and the last piece of
    // one that filled the pieces before it is its F7 alone.
    if (first == kSysexStart || (inMessage_ && (first < 0x80 || first == kSysexEnd))) {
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
    // with no status of its own would show a message nobody sent, and an end
    // with nothing to end is no message either.
    const bool message = size <= 3 && first >= 0x80 && first != kSysexEnd;
    callback_(handle_, message ? MIM_DATA : MIM_ERROR, instance_, packed, timeStamp);
}

void SysexAssembler::Interrupt(DWORD timeStamp) noexcept
{
    if (filling_ != nullptr)
        HandBack(MIM_LONGERROR, timeStamp);
    End();
}

void SysexAssembler::Flush(DWORD timeStamp) noexcept
{
    if (filling_ != nullptr)
        HandBack(MIM_LONGDATA, timeStamp);
    End();
}
