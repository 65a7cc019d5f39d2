// Every JACK client of the process, behind one lock.
//
// When a JACK server dies, the first jack_client_open in the process frees every
// client left from it, also those whose shutdown callbacks haven't run yet; a
// client touched afterwards is a use-after-free. So each client lives in a
// slot that its shutdown callback marks dead, and once any slot is dead, every
// client is closed and its slot emptied before the next open, and before the
// listing client is used again. PipeWire's libjack tells only active clients
// that the server went, so every client here is active. Whoever holds a slot
// uses its client only under the lock and only while the slot still has one.
//
// Closing a client whose server went away can hang for good inside JACK2's
// libjack (it cancels the client's threads at any instruction, which can leave
// one of libjack's own locks held). Such a close runs on a thread of its own,
// and nobody waits for it longer than kDeadCloseWait: the GUI thread is never
// held up there. libjack's open waits for the same lock as its close, so while
// a close is still going on no client is opened (the server counts as absent).
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

struct JackClientSlot {
    jack_client_t* client = nullptr;  // null once closed; changed under JackLock()
    jack_port_t* port = nullptr;      // the client's own port, if it registered one; the same
    std::atomic<bool> dead{false};    // set by the shutdown callback
    // Told once the server went away, on libjack's thread, under deadMutex
    // (whoever clears it under the lock knows it is not running).
    std::mutex deadMutex;
    void (*onDead)(void* arg) = nullptr;
    // The owner: onDead's argument, and what SlotOwner finds (under
    // deadMutex, null once ForgetDeath ran).
    void* onDeadArg = nullptr;
};

// In a callback of the client that was registered with its slot as the
// argument: the slot's owner, held there (its lock taken) until this goes,
// or null once the owner let go (ForgetDeath). PipeWire 1.x's libjack calls
// a client's notification callbacks (a client registered, say) until its
// close has ended, also after the server went away, when the close may
// end after the owner is gone. Not for the process callback: it may not
// lock, and no server runs a client's cycles once it went away.
class SlotOwner {
public:
    explicit SlotOwner(void* slot) noexcept
        : slot_(*static_cast<JackClientSlot*>(slot)), lock_(slot_.deadMutex)
    {
    }
    void* Get() const noexcept { return slot_.onDeadArg; }

private:
    JackClientSlot& slot_;
    std::lock_guard<std::mutex> lock_;
};

// How long a caller waits for the closes of clients whose server went away.
constexpr std::chrono::milliseconds kDeadCloseWait{2000};

// The one lock for every JACK open and close, and for every use of a client
// outside its own callbacks.
std::mutex& JackLock() noexcept;

// Opens a client (never starting a server) after closing every dead one. Null
// when no server answers. onDead, when given, is told (with arg) once the
// server went away, until ForgetDeath. Caller holds JackLock().
std::shared_ptr<JackClientSlot> OpenJackClient(const std::string& name, void (*onDead)(void*) = nullptr,
                                               void* arg = nullptr) noexcept;
// After it returns, the slot's onDead is not running and is not called
// again, and SlotOwner finds no owner.
void ForgetDeath(JackClientSlot& slot) noexcept;
// Closes the slot's client, if it still has one: at once while its server is
// there, on the closing thread once it went away (which keeps the slot until
// the close has ended). Caller holds JackLock().
void CloseJackClient(const std::shared_ptr<JackClientSlot>& slot) noexcept;
// Once any client's server went away, closes every client (all are of that
// server) and marks every slot dead. Caller holds JackLock().
void ReapDeadJackClients() noexcept;
// The slot's client when it has one and its server is still there.
inline jack_client_t* LiveClient(const JackClientSlot& slot) noexcept
{
    return slot.dead.load() ? nullptr : slot.client;
}
