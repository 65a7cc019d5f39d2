// The function the driver calls for every input notification, on a thread of
// its own: it filters, stores one entry in the ring and posts a notification
// when none is pending already.
#pragma once

#include "event_ring.h"
#include "platform/locked_memory.h"
#include "platform/mm_types.h"
#include "platform/notify_channel.h"

#include <atomic>

// Instance data registered with the driver; lives in locked memory.
struct TCallbackRecord {
    TGlobalHandle RecordHandle;
    TEventRing* Ring;
    NotifyTarget NotifyWindow;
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
};

// The component's side of the flags: call on receipt of the notification,
// before the ring is looked at.
void TakeDataNotification(TCallbackRecord& record) noexcept;
void TakeOverflowNotification(TCallbackRecord& record) noexcept;

// Posted to NotifyWindow: entries were stored (the same number as MIM_DATA) ...
constexpr unsigned kDataNotification = 963;
// ... or the ring was full and entries were dropped (WM_USER).
constexpr unsigned kOverflowNotification = 1024;

void CALLBACK MidiInCallback(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2);
