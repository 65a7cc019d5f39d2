// What an RtMidi driver hands to its callback, recorded from the driver's
// thread for a test on another: the notifications with their parameters and,
// for system-exclusive headers, the bytes and fields at the moment of return.
#pragma once

#include "platform/mm_types.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <vector>

struct Delivery {
    HMIDIIN handle = nullptr;
    UINT message = 0;
    DWORD_PTR param1 = 0;
    DWORD_PTR param2 = 0;
    // For MIM_LONGDATA / MIM_LONGERROR: the header's state as returned.
    MIDIHDR* header = nullptr;
    DWORD bytesRecorded = 0;
    DWORD flags = 0;
    std::vector<std::uint8_t> bytes;
};

// So that a failed count says what came.
inline std::ostream& operator<<(std::ostream& out, const Delivery& delivery)
{
    return out << std::hex << "{message 0x" << delivery.message << ", param1 0x" << delivery.param1 << std::dec
               << ", param2 " << delivery.param2 << ", bytes " << delivery.bytes.size() << "}";
}

// Whether deliveries hold the short message packed (winmm's packing).
inline bool HasMessage(const std::vector<Delivery>& deliveries, DWORD_PTR packed)
{
    for (const Delivery& delivery : deliveries) {
        if (delivery.message == MIM_DATA && delivery.param1 == packed)
            return true;
    }
    return false;
}

class DeliveryLog {
public:
    // The callback to register, with the log as instance.
    static void CALLBACK Callback(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                  DWORD_PTR param2)
    {
        auto* log = reinterpret_cast<DeliveryLog*>(instance);
        Delivery delivery;
        delivery.handle = handle;
        delivery.message = message;
        delivery.param1 = param1;
        delivery.param2 = param2;
        if (message == MIM_LONGDATA || message == MIM_LONGERROR) {
            delivery.header = reinterpret_cast<MIDIHDR*>(param1);
            delivery.bytesRecorded = delivery.header->dwBytesRecorded;
            delivery.flags = delivery.header->dwFlags;
            delivery.bytes.assign(delivery.header->lpData, delivery.header->lpData + delivery.bytesRecorded);
        }
        std::lock_guard lock(log->mutex_);
        log->deliveries_.push_back(std::move(delivery));
        log->changed_.notify_all();
    }

    DWORD_PTR Instance() { return reinterpret_cast<DWORD_PTR>(this); }

    std::vector<Delivery> Deliveries() const
    {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }

    // Waits until at least count deliveries are in; returns whether they are.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return deliveries_.size() >= count; });
    }

    // Waits until the deliveries so far satisfy done; returns whether they do.
    template <typename Done>
    bool WaitUntil(Done done, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(deliveries_); });
    }

    // Waits until the short message packed is among the deliveries, whatever
    // else (a loss notice) comes before it; returns whether it is.
    bool WaitForMessage(DWORD_PTR packed, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return WaitUntil([packed](const std::vector<Delivery>& deliveries) { return HasMessage(deliveries, packed); },
                         timeout);
    }

    // Forgets what was delivered so far.
    void Clear()
    {
        std::lock_guard lock(mutex_);
        deliveries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};
