#include "jack_clients.h"

#include <algorithm>
#include <vector>

namespace {

void Quiet(const char*) {}

void OnShutdown(void* slot)
{
    // On one of libjack's threads: a flag, nothing else.
    static_cast<JackClientSlot*>(slot)->dead.store(true);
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

void CloseJackClient(JackClientSlot& slot) noexcept
{
    if (slot.client == nullptr)
        return;
    jack_client_close(slot.client);
    slot.client = nullptr;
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
        CloseJackClient(*slot);
    }
}

std::shared_ptr<JackClientSlot> OpenJackClient(const std::string& name) noexcept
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
    try {
        auto slot = std::make_shared<JackClientSlot>();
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
