#include "midi_callback.h"

namespace {

constexpr DWORD_PTR kActiveSensing = 0xFE;
constexpr DWORD_PTR kTimingClock = 0xF8;

}  // namespace

void CALLBACK MidiInCallback(HMIDIIN /*handle*/, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2)
{
    // Runs on the driver's thread: it may touch only locked memory and call
    // nothing but RingPut and NotifyPost (no lock, no allocation, no wait).
    if (message == MIM_KEYTRACE_INPUTLOST) {
        // Input the system dropped below the driver is reported as the ring
        // reports its own drops: one overflow notification, no entry.
        const auto* record = reinterpret_cast<const TCallbackRecord*>(instance);
        if (record != nullptr && record->Ring != nullptr)
            NotifyPost(record->NotifyWindow, kOverflowNotification);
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
    const bool stored = RingPut(record->Ring, entry);
    NotifyPost(record->NotifyWindow, stored ? kDataNotification : kOverflowNotification);
}
