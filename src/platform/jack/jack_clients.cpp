#include "jack_clients.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace {

void Quiet(const char*) {}

void CloseDead(jack_client_t* client, jack_port_t* port) noexcept
{
    // PipeWire 1.x's libjack, closing a client whose server went away, frees
    // the memory its ports' buffers are mapped from before it frees the
    // ports, which then unmap their buffers from freed memory (heap
    // corruption, later an abort) once the port has been linked. A port
    // unregistered first takes its buffers along while that memory is there.
    if (port != nullptr)
        jack_port_unregister(client, port);
    jack_client_close(client);
}

// Closes clients of a server that went away, one after the other, on a thread
// of its own. Never destroyed: a close that hangs keeps its thread for the rest
// of the process, and the process must still be able to end.
class DeadClientCloser {
public:
    // Queues client, with its port if it has one, for closing. False when no
    // thread could be had for it: then nothing is queued.
    bool Close(const std::shared_ptr<JackClientSlot>& slot, jack_client_t* client, jack_port_t* port) noexcept
    {
        try {
            std::lock_guard lock(mutex_);
            if (!worker_) {
                worker_ = true;
                std::thread([this] { Run(); }).detach();
            }
            queue_.push_back({slot, client, port});
        } catch (...) {
            return false;
        }
        wake_.notify_all();
        return true;
    }

    // Whether every queued close has ended, waiting up to wait for it. Once a
    // wait was in vain, the next ones don't wait until the closes have
    // ended: one hung close would otherwise hold up every caller after it.
    bool Idle(std::chrono::milliseconds wait) noexcept
    {
        std::unique_lock lock(mutex_);
        if (hung_)
            return queue_.empty() && !closing_;
        const bool idle = done_.wait_for(lock, wait, [this] { return queue_.empty() && !closing_; });
        hung_ = !idle;
        return idle;
    }

private:
    void Run() noexcept
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            Dead dead = std::move(queue_.front());
            queue_.pop_front();
            closing_ = true;
            lock.unlock();
            CloseDead(dead.client, dead.port);
            // libjack calls nothing of the client's any more.
            dead.slot.reset();
            lock.lock();
            closing_ = false;
            if (queue_.empty()) {
                hung_ = false;
                done_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // The slot is kept until the close has ended: the client's callbacks
    // have it as their argument.
    struct Dead {
        std::shared_ptr<JackClientSlot> slot;
        jack_client_t* client;
        jack_port_t* port;
    };
    std::deque<Dead> queue_;
    bool closing_ = false;
    bool worker_ = false;
    bool hung_ = false;
};

DeadClientCloser& Closer()
{
    static auto* closer = new DeadClientCloser;  // outlives exit handlers, and a hung close
    return *closer;
}

void OnShutdown(void* arg)
{
    // On one of libjack's threads: a flag, and a word to whoever asked.
    auto* slot = static_cast<JackClientSlot*>(arg);
    slot->dead.store(true);
    std::lock_guard lock(slot->deadMutex);
    if (slot->onDead != nullptr)
        slot->onDead(slot->onDeadArg);
}

// The open clients, kept so that dead ones are found before any open.
std::vector<std::shared_ptr<JackClientSlot>>& Clients()
{
    static auto* clients = new std::vector<std::shared_ptr<JackClientSlot>>;  // outlives exit handlers
    return *clients;
}

}  // namespace

std::mutex& JackLock() noexcept
{
    static auto* lock = new std::mutex;
    return *lock;
}

void CloseJackClient(const std::shared_ptr<JackClientSlot>& kept) noexcept
{
    JackClientSlot& slot = *kept;
    if (slot.client == nullptr)
        return;
    // A server that went away runs no more cycles of the client, and its
    // other callbacks find the slot (kept by the closing thread) without an
    // owner, so the caller may go on whether or not the close ends; while
    // the server is there, the caller must not go on before it has (the
    // process callback may still run).
    if (!slot.dead.load() || !Closer().Close(kept, slot.client, slot.port)) {
        if (slot.dead.load())
            CloseDead(slot.client, slot.port);
        else
            jack_client_close(slot.client);
    } else {
        Closer().Idle(kDeadCloseWait);
    }
    slot.client = nullptr;
    slot.port = nullptr;
    auto& clients = Clients();
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [&](const auto& kept) { return kept.get() == &slot; }),
                  clients.end());
}

void ReapDeadJackClients() noexcept
{
    // JACK2 frees them all at the next open once any one of them has seen the
    // server go, whether or not the others' shutdown callbacks have run yet
    // (each client's own thread reports it, in no order). Every client here
    // is of the one server JACK_DEFAULT_SERVER names (no open names another),
    // so one known dead means all are.
    auto& clients = Clients();
    if (std::none_of(clients.begin(), clients.end(), [](const auto& slot) { return slot->dead.load(); }))
        return;
    // Taken out first: closing removes from the list.
    const std::vector<std::shared_ptr<JackClientSlot>> all = std::move(clients);
    clients.clear();
    for (const auto& slot : all) {
        slot->dead.store(true);
        CloseJackClient(slot);
    }
}

void ForgetDeath(JackClientSlot& slot) noexcept
{
    std::lock_guard lock(slot.deadMutex);
    slot.onDead = nullptr;
    slot.onDeadArg = nullptr;
}

std::shared_ptr<JackClientSlot> OpenJackClient(const std::string& name, void (*onDead)(void*), void* arg) noexcept
{
    static const bool silenced = [] {
        // libjack reports a missing server on stderr; a count without one is
        // an ordinary answer here.
        jack_set_error_function(Quiet);
        jack_set_info_function(Quiet);
        return true;
    }();
    (void)silenced;
    ReapDeadJackClients();
    // libjack's open would wait for a close that hangs.
    if (!Closer().Idle(kDeadCloseWait))
        return nullptr;
    try {
        auto slot = std::make_shared<JackClientSlot>();
        slot->onDead = onDead;
        slot->onDeadArg = arg;
        Clients().reserve(Clients().size() + 1);
        jack_status_t status{};
        slot->client = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (slot->client == nullptr)
            return nullptr;
        // The plain callback, not the one with a reason: PipeWire's libjack
        // calls only this one, and JACK2 calls it when no other is set.
        // PipeWire tells only active clients that its server went away.
        jack_on_shutdown(slot->client, OnShutdown, slot.get());
        Clients().push_back(slot);  // reserved: can't throw
        return slot;
    } catch (...) {
        return nullptr;
    }
}
