// The function the driver calls for every input notification, on a thread of
// its own: it filters, stores one entry in the ring and posts a notification
// when none is pending already.
#pragma once

#include "event_ring.h"
#include "message_loss.h"
#include "platform/locked_memory.h"
#include "platform/mm_types.h"
#include "platform/notify_channel.h"

#include <atomic>

// Instance data registered with the driver; lives in locked memory.
struct TCallbackRecord {
    TGlobalHandle RecordHandle;
    TEventRing* Ring;
    NotifyTarget NotifyWindow;
    // How the callback posts to NotifyWindow: NotifyPost, unless a test puts
    // a stand-in here that runs the component's side at the moment of the
    // post, to show what the component finds then.
    bool (*PostNotification)(NotifyTarget target, unsigned message) noexcept = NotifyPost;
    // Changed by the GUI thread while the device may be open; one byte, read
    // once per call. Relaxed suffices: it orders nothing else, and a call that
    // sees the old value is one that started before the change.
    std::atomic<bool> SysexOnly;
    // Set by the callback when it posts a notification, cleared by the
    // component when the notification arrives, before it looks at the ring:
    // while one is on its way, later entries ride on it. One flag per kind, so
    // a burst of drops can't crowd the data notification out of the channel.
    std::atomic<bool> DataPending;
    std::atomic<bool> OverflowPending;
    // Messages lost and not yet reported, as a LossWord. The callback adds to
    // it when the ring refuses an entry or the driver reports a loss, and
    // turns it into a loss entry before the next entry it stores; when no
    // entry comes, the component takes it once it has taken every entry
    // stored before the loss. Whoever swaps it to 0 first reports it, so it
    // is reported once, where it happened.
    std::atomic<LossWord> Loss;
    // The callback's own: it has added to Loss and not yet seen it at 0
    // (placed, or taken by the component).
    bool LossOpen;
    // System-exclusive buffers whose entries the ring refused, linked through
    // their dwUser, for the component to give back to the driver: the
    // callback itself may not (winmm forbids midiInAddBuffer there). A
    // header is pushed before the overflow notification for it is posted.
    std::atomic<MIDIHDR*> RefusedHeaders;
};

// The component's side of the flags: call on receipt of the notification,
// before the ring is looked at.
void TakeDataNotification(TCallbackRecord& record) noexcept;
void TakeOverflowNotification(TCallbackRecord& record) noexcept;

// The component's side of Loss. A report waits at position `takes` when the
// component has taken everything stored before it (takes is RingTakeCount).
bool LossWaiting(const TCallbackRecord& record, std::uint16_t takes) noexcept;
// Takes the report waiting there, if any.
bool TakeLoss(TCallbackRecord& record, std::uint16_t takes, MessageLoss& loss) noexcept;
// The refused buffers, most recent first, linked through dwUser (null ends
// the list); the record keeps none of them.
MIDIHDR* TakeRefusedHeaders(TCallbackRecord& record) noexcept;

// Posted to NotifyWindow: entries were stored (the same number as MIM_DATA) ...
constexpr unsigned kDataNotification = 963;
// ... or messages were lost: the ring was full, or the driver lost input, or
// the device went away (WM_USER).
constexpr unsigned kOverflowNotification = 1024;

void CALLBACK MidiInCallback(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2);
