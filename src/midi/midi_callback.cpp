#include "midi_callback.h"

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
void Post(std::atomic<bool>& pending, NotifyTarget target, unsigned message) noexcept
{
    if (pending.exchange(true, std::memory_order_seq_cst))
        return;
    // A post that the channel refuses must not leave the flag set, or no
    // notification would ever be sent again: the next entry tries anew.
    // relaxed: the flag carries no data; a notification too many is harmless.
    if (!NotifyPost(target, message))
        pending.store(false, std::memory_order_relaxed);
}

void Take(std::atomic<bool>& pending) noexcept
{
    // seq_cst: see above.
    pending.store(false, std::memory_order_seq_cst);
}

}  // namespace

void CALLBACK MidiInCallback(HMIDIIN /*handle*/, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2)
{
    // Runs on the driver's thread: it may touch only locked memory and call
    // nothing but RingPut and NotifyPost (no lock, no allocation, no wait).
    // It posts only when no notification of the kind is pending: the post is a
    // system call, by far the largest cost of a call, and a channel fed once
    // per message fills up whenever the GUI thread is held up.
    if (message == MIM_KEYTRACE_INPUTLOST) {
        // Input the system dropped below the driver is reported as the ring
        // reports its own drops: one overflow notification, no entry.
        auto* record = reinterpret_cast<TCallbackRecord*>(instance);
        if (record != nullptr && record->Ring != nullptr)
            Post(record->OverflowPending, record->NotifyWindow, kOverflowNotification);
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
        entry.ShortData = static_cast<std::uint32_t>(param1);
        entry.LongHeader = nullptr;
    } else {
        entry.ShortData = 0;
        entry.LongHeader = reinterpret_cast<MIDIHDR*>(param1);
    }
    // A dropped system-exclusive entry takes its buffer with it: the device has
    // one buffer fewer until it is opened again.
    if (RingPut(record->Ring, entry))
        Post(record->DataPending, record->NotifyWindow, kDataNotification);
    else
        Post(record->OverflowPending, record->NotifyWindow, kOverflowNotification);
}

void TakeDataNotification(TCallbackRecord& record) noexcept
{
    Take(record.DataPending);
}

void TakeOverflowNotification(TCallbackRecord& record) noexcept
{
    Take(record.OverflowPending);
}
