#include "midi_callback.h"

static_assert(std::atomic<LossWord>::is_always_lock_free && std::atomic<MIDIHDR*>::is_always_lock_free,
              "the driver callback may not take a lock");

namespace {

constexpr DWORD_PTR kActiveSensing = 0xFE;
constexpr DWORD_PTR kTimingClock = 0xF8;

// The flags close a store-buffering race: the callback stores an entry (its
// increment of Count) and then reads the flag; the component clears the flag
// and then reads Count. Release and acquire can't forbid both reads seeing
// the old values (the callback sees "pending" and posts nothing, the component
// sees no new entry), which would leave the entry without a notification.
// Making all four operations sequentially consistent does (RingPut's increment
// and the consumer's loads of Count are): in their single total order, if the
// callback's exchange still reads "pending", it comes before the component's
// clearing, so the increment before it comes before the component's load too,
// and the load sees the entry. (Fences would do the same with weaker
// operations, but ThreadSanitizer does not understand fences.)
void Post(TCallbackRecord& record, std::atomic<bool>& pending, unsigned message) noexcept
{
    if (pending.exchange(true, std::memory_order_seq_cst))
        return;
    // A post that the channel refuses must not leave the flag set, or no
    // notification would ever be sent again: the next entry tries anew.
    // relaxed: the flag carries no data; a notification too many is harmless.
    if (!record.PostNotification(record.NotifyWindow, message))
        pending.store(false, std::memory_order_relaxed);
}

void Take(std::atomic<bool>& pending) noexcept
{
    // seq_cst: see above.
    pending.store(false, std::memory_order_seq_cst);
}

// Adds loss to the record's report; the caller then wakes the component
// (PostOverflow). The report's position is where the next entry would be
// stored: the loss comes after everything stored so far. The loop ends: only
// the component changes the word besides us, and only to 0, once per report.
// seq_cst, as the notification flags (see above): the component clears its
// flag, then looks at the word.
//
// For an entry the ring refused (refusal true), a report of ours that the
// component has taken meanwhile means that it has taken everything stored:
// the ring has room now, and the entry had better be stored than reported
// as a loss of its own right after the one just reported. Then nothing is
// added and the result is false.
bool NoteLoss(TCallbackRecord& record, const MessageLoss& loss, bool refusal) noexcept
{
    const std::uint16_t position = RingPutCount(record.Ring);
    LossWord word = record.Loss.load(std::memory_order_seq_cst);
    do {
        if (word == 0 && record.LossOpen && refusal) {
            record.LossOpen = false;
            return false;
        }
    } while (!record.Loss.compare_exchange_weak(word, AddLoss(word, position, loss), std::memory_order_seq_cst));
    record.LossOpen = true;
    return true;
}

enum class Placement { NothingWaiting, Placed, NoRoom };

// A report not yet taken goes into the ring before the next entry, where the
// messages went missing. It goes in only with the entry: placed alone in the
// last slot, the entry refused after it would start a report of its own, and
// one run of losses would read as two. Without room for both, the entry is
// lost with the rest.
Placement PlaceLoss(TCallbackRecord& record) noexcept
{
    if (record.Loss.load(std::memory_order_seq_cst) == 0) {
        record.LossOpen = false;
        return Placement::NothingWaiting;
    }
    if (!RingHasRoom(record.Ring, 2))
        return Placement::NoRoom;
    // The component may have taken the report meanwhile (it had taken
    // everything before it): then there is nothing to place. The puts can't
    // fail: only the component changes the room we just found, and only by
    // making more.
    const LossWord word = record.Loss.exchange(0, std::memory_order_seq_cst);
    record.LossOpen = false;
    if (word == 0)
        return Placement::NothingWaiting;
    RingPut(record.Ring, LossEntry(word));
    return Placement::Placed;
}

// Pushed before the overflow notification is posted, so that the component,
// which gives the refused buffers back when that notification arrives, finds
// this one there.
void RefuseHeader(TCallbackRecord& record, MIDIHDR* header) noexcept
{
    // A stack that only we push onto and the component only empties whole,
    // so a pushed header can't come back while we link it (no ABA).
    // seq_cst on success: the push and the exchange of OverflowPending that
    // follows it face the component's clearing of that flag and its taking
    // of the stack, a store-buffering pair like the one in front of Post.
    // In their single total order, an exchange that still reads "pending"
    // comes before the clearing, so the push does too and the component's
    // take after the clearing sees the header; release alone could let the
    // take miss it while no notification is posted for it. It also releases
    // the link, written before the header can be seen on the stack.
    MIDIHDR* top = record.RefusedHeaders.load(std::memory_order_relaxed);
    do {
        header->dwUser = reinterpret_cast<DWORD_PTR>(top);
    } while (!record.RefusedHeaders.compare_exchange_weak(top, header, std::memory_order_seq_cst,
                                                          std::memory_order_relaxed));
}

void PostOverflow(TCallbackRecord& record) noexcept
{
    Post(record, record.OverflowPending, kOverflowNotification);
}

// What the ring refused when it had no room for entry.
MessageLoss Refused(const TEventEntry& entry) noexcept
{
    MessageLoss loss;
    if (entry.LongHeader == nullptr) {
        loss.messages = 1;
    } else {
        // As many bytes as the driver says it recorded, and no more than the
        // buffer holds (TakeEvent's rule).
        const MIDIHDR& header = *entry.LongHeader;
        loss.sysexBytes = header.dwBytesRecorded < header.dwBufferLength ? header.dwBytesRecorded
                                                                          : header.dwBufferLength;
        if (loss.sysexBytes == 0)
            loss.uncounted = true;  // an empty block: something was lost, not a byte of it known
    }
    return loss;
}

}  // namespace

void CALLBACK MidiInCallback(HMIDIIN /*handle*/, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2)
{
    // Runs on the driver's thread: it may touch only locked memory and call
    // nothing but the ring's producer side and NotifyPost (no lock, no
    // allocation, no wait). It posts only when no notification of the kind is
    // pending: the post is a system call, by far the largest cost of a call,
    // and a channel fed once per message fills up whenever the GUI thread is
    // held up.
    if (message == MIM_KEYTRACE_INPUTLOST || message == MIM_KEYTRACE_INPUTMISSED ||
        message == MIM_KEYTRACE_DEVICEGONE || message == MIM_KEYTRACE_SYSEXLOST) {
        // Losses below the driver are reported as the ring reports its own.
        auto* record = reinterpret_cast<TCallbackRecord*>(instance);
        if (record == nullptr || record->Ring == nullptr)
            return;
        MessageLoss loss;
        if (message == MIM_KEYTRACE_DEVICEGONE) {
            loss.deviceGone = true;
        } else if (message == MIM_KEYTRACE_INPUTMISSED) {
            loss.missed = true;
        } else {
            const std::uint32_t count = param1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(param1);
            if (message == MIM_KEYTRACE_SYSEXLOST)
                loss.sysexBytes = count;
            else
                loss.messages = count;
            loss.uncounted = param1 == 0;
        }
        NoteLoss(*record, loss, false);
        PostOverflow(*record);
        return;
    }
    if (message != MIM_DATA && message != MIM_LONGDATA && message != MIM_LONGERROR)
        return;
    // The whole parameter is compared, for every kind: a packed active sensing
    // or clock is exactly 0xFE or 0xF8, and nobody's header lives at those
    // addresses.
    if (param1 == kActiveSensing || param1 == kTimingClock)
        return;
    auto* record = reinterpret_cast<TCallbackRecord*>(instance);
    if (record == nullptr || record->Ring == nullptr)
        return;
    if (message == MIM_DATA && record->SysexOnly.load(std::memory_order_relaxed))
        return;

    TEventEntry entry;
    entry.TimeStamp = static_cast<std::uint32_t>(param2);
    if (message == MIM_DATA) {
        // A short message has three bytes; the top byte of ShortData tells
        // the callback's own entries (loss reports) apart, so whatever a
        // driver leaves there is not ours to keep.
        entry.ShortData = static_cast<std::uint32_t>(param1) & ~kEntryTagMask;
        entry.LongHeader = nullptr;
    } else {
        entry.ShortData = 0;
        entry.LongHeader = reinterpret_cast<MIDIHDR*>(param1);
    }
    // At most twice: NoteLoss declines only while LossOpen, which it clears.
    for (;;) {
        const Placement placement = PlaceLoss(*record);
        if (placement != Placement::NoRoom && RingPut(record->Ring, entry)) {
            Post(*record, record->DataPending, kDataNotification);
            return;
        }
        if (NoteLoss(*record, Refused(entry), true))
            break;
    }
    // A refused system-exclusive buffer goes back to the component, which
    // gives it back to the driver: the device keeps all of its buffers. Only
    // now that the entry is refused for good, and before the notification
    // that has the component look for it.
    if (entry.LongHeader != nullptr)
        RefuseHeader(*record, entry.LongHeader);
    PostOverflow(*record);
}

void TakeDataNotification(TCallbackRecord& record) noexcept
{
    Take(record.DataPending);
}

void TakeOverflowNotification(TCallbackRecord& record) noexcept
{
    Take(record.OverflowPending);
}

bool LossWaiting(const TCallbackRecord& record, std::uint16_t takes) noexcept
{
    // seq_cst: see NoteLoss.
    const LossWord word = record.Loss.load(std::memory_order_seq_cst);
    return word != 0 && LossPosition(word) == takes;
}

bool TakeLoss(TCallbackRecord& record, std::uint16_t takes, MessageLoss& loss) noexcept
{
    // A report at our position stands after everything stored before it and,
    // as long as the callback has not placed it, before anything stored after
    // it: whichever of us swaps it out reports it. A failed exchange means
    // the callback added to it or placed it; look again.
    LossWord word = record.Loss.load(std::memory_order_seq_cst);
    while (word != 0 && LossPosition(word) == takes) {
        if (record.Loss.compare_exchange_weak(word, 0, std::memory_order_seq_cst)) {
            loss = DecodeLoss(word);
            return true;
        }
    }
    return false;
}

MIDIHDR* TakeRefusedHeaders(TCallbackRecord& record) noexcept
{
    // seq_cst: see RefuseHeader; our caller has cleared its notification
    // flag (seq_cst) before. It acquires the links too.
    return record.RefusedHeaders.exchange(nullptr, std::memory_order_seq_cst);
}
