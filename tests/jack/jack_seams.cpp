#include "jack_seams.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Guards the script slots, g_hold, the shutdown count, and additions to the wrapped callbacks and
// shutdown registrations. It isn't recursive, so Install and Current must not be called with it
// held.
std::mutex g_scriptLock;
ConnectScript g_connectScript;
AliasesScript g_aliasesScript;
ConnectedToScript g_connectedToScript;
DisconnectScript g_disconnectScript;
ConnectObserver g_connectObserver;
std::function<void()> g_beforeCloseScript;

// Scripts are set from the test's thread and read from whichever thread calls
// libjack: each is copied under the lock, and runs outside it.
template <typename Script>
void Install(Script& slot, Script script)
{
    std::lock_guard lock(g_scriptLock);
    slot = std::move(script);
}

// Returns a copy, so a script may block or install its own replacement while it runs: the slot can
// change without touching the running copy.
template <typename Script>
Script Current(const Script& slot)
{
    std::lock_guard lock(g_scriptLock);
    return slot;
}

// A connect callback as it was set, with its argument; kept for the life of
// the program, as libjack may call it until then.
struct WrappedConnect {
    JackPortConnectCallback callback;
    void* argument;
};
// A list, because libjack is given the address of an entry: adding more never moves those already
// there.
std::list<WrappedConnect> g_wrappedConnects;

// The observer is looked up only after the callback has returned, so one installed while the
// callback ran is already told of this connection.
void CallWrappedConnect(jack_port_id_t a, jack_port_id_t b, int connected, void* argument)
{
    const auto* wrapped = static_cast<WrappedConnect*>(argument);
    wrapped->callback(a, b, connected, wrapped->argument);
    const ConnectObserver observer = Current(g_connectObserver);
    if (observer)
        observer(a, b, connected);
}

// The port-registration callbacks of the open clients. Announcing holds the
// lock, so a client's close waits for an announcement under way to its
// callback.
struct PortRegistration {
    jack_client_t* client;
    JackPortRegistrationCallback callback;
    void* argument;
};
// Not recursive either: a callback run by an announcement must not close a client or set a
// registration callback on that same thread, as it would wait for itself.
std::mutex g_portRegistrationLock;
std::vector<PortRegistration> g_portRegistrations;

// Unlike the scripts, this runs with g_scriptLock held, so it must not call anything here that
// takes that lock, such as ShutdownsReported.
std::function<bool(const std::string&)> g_hold;
// Counts held-back shutdowns as well as those passed on, and is never reset.
int g_shutdowns = 0;
std::condition_variable g_shutdownReported;

// What a client registered for its shutdown; libjack calls Relay instead.
struct Registration {
    JackShutdownCallback callback;
    void* arg;
    std::string clientName;
};
// Kept to the end: libjack may report a shutdown at any time before a close.
std::vector<std::unique_ptr<Registration>> g_registrations;

// The name carries no type, so nothing checks Function against it: the two must match libjack's
// declaration. Callers keep the result in a static, which makes the lookup happen once per
// function.
template <typename Function>
Function* Real(const char* name)
{
    // The next definition after this program's own: libjack's.
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// One byte is enough to touch the client's memory, and volatile keeps the compiler from dropping a
// read whose value goes unused. Null is passed over.
void Probe(const jack_client_t* client)
{
    if (client != nullptr) {
        const volatile unsigned char first = *reinterpret_cast<const volatile unsigned char*>(client);
        (void)first;
    }
}

void Relay(void* argument)
{
    const auto* registration = static_cast<const Registration*>(argument);
    bool held = false;
    {
        std::lock_guard lock(g_scriptLock);
        held = g_hold && g_hold(registration->clientName);
    }
    // Counted once the callback has run: a test that waits for the count
    // then finds what the callback did.
    if (!held)
        registration->callback(registration->arg);
    {
        // Changed under the lock the waiter tests it with, so the notification can't fall between
        // that test and its sleep.
        std::lock_guard lock(g_scriptLock);
        ++g_shutdowns;
    }
    g_shutdownReported.notify_all();
}

}  // namespace

void ScriptNextConnect(ConnectScript script)
{
    Install(g_connectScript, std::move(script));
}

void ScriptAliases(AliasesScript script)
{
    Install(g_aliasesScript, std::move(script));
}

void ScriptBeforeClose(std::function<void()> script)
{
    Install(g_beforeCloseScript, std::move(script));
}

void HoldBackShutdowns(std::function<bool(const std::string& clientName)> hold)
{
    Install(g_hold, std::move(hold));
}

// The count is a running total: to wait for two more when ShutdownsReported() gives 3, pass 5. A
// total already reached returns true at once.
bool WaitForShutdowns(int count, int timeoutMs)
{
    std::unique_lock lock(g_scriptLock);
    return g_shutdownReported.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [&] { return g_shutdowns >= count; });
}

int ShutdownsReported()
{
    std::lock_guard lock(g_scriptLock);
    return g_shutdowns;
}

void ScriptConnectedTo(ConnectedToScript script)
{
    Install(g_connectedToScript, std::move(script));
}

void ScriptDisconnect(DisconnectScript script)
{
    Install(g_disconnectScript, std::move(script));
}

void ObserveConnectCallbacks(ConnectObserver observer)
{
    Install(g_connectObserver, std::move(observer));
}

// Runs the callbacks one after another in the order they were set, and returns when the last has.
void AnnouncePortRegistration(jack_port_id_t port, int registered)
{
    std::lock_guard lock(g_portRegistrationLock);
    for (const PortRegistration& registration : g_portRegistrations)
        registration.callback(port, registered, registration.argument);
}

// Goes past the script slot, so a script can call it for the real result without running itself
// again.
int RealJackConnect(jack_client_t* client, const char* source, const char* destination)
{
    static auto* real = Real<int(jack_client_t*, const char*, const char*)>("jack_connect");
    return real(client, source, destination);
}

int RealJackPortGetAliases(const jack_port_t* port, char* const aliases[2])
{
    static auto* real = Real<int(const jack_port_t*, char* const[2])>("jack_port_get_aliases");
    return real(port, aliases);
}

int RealJackPortConnectedTo(const jack_port_t* port, const char* other)
{
    static auto* real = Real<int(const jack_port_t*, const char*)>("jack_port_connected_to");
    return real(port, other);
}

int RealJackDisconnect(jack_client_t* client, const char* source, const char* destination)
{
    static auto* real = Real<int(jack_client_t*, const char*, const char*)>("jack_disconnect");
    return real(client, source, destination);
}

extern "C" int jack_connect(jack_client_t* client, const char* source, const char* destination)
{
    ConnectScript script;
    {
        std::lock_guard lock(g_scriptLock);
        // Taken and cleared in one step, so of two threads connecting at once only one gets the
        // script. As the slot is empty before the script runs, the script can set another for the
        // next connect.
        script = std::exchange(g_connectScript, nullptr);
    }
    return script ? script(client, source, destination) : RealJackConnect(client, source, destination);
}

extern "C" int jack_port_get_aliases(const jack_port_t* port, char* const aliases[2])
{
    const AliasesScript script = Current(g_aliasesScript);
    return script ? script(port, aliases) : RealJackPortGetAliases(port, aliases);
}

extern "C" void jack_on_shutdown(jack_client_t* client, JackShutdownCallback callback, void* arg)
{
    static auto* real = Real<void(jack_client_t*, JackShutdownCallback, void*)>("jack_on_shutdown");
    Probe(client);
    Registration* registration = nullptr;
    {
        std::lock_guard lock(g_scriptLock);
        // The name is copied now, while the client is open, because Relay needs it when the server
        // may be gone. The unique_ptr keeps the record's address fixed as the vector grows.
        g_registrations.push_back(
            std::make_unique<Registration>(Registration{callback, arg, jack_get_client_name(client)}));
        registration = g_registrations.back().get();
    }
    real(client, Relay, registration);
}

extern "C" int jack_client_close(jack_client_t* client)
{
    static auto* real = Real<int(jack_client_t*)>("jack_client_close");
    Probe(client);
    // Runs before the client's registration callbacks are dropped, so announcements still reach a
    // client whose close is held up here.
    if (const std::function<void()> script = Current(g_beforeCloseScript))
        script();
    {
        std::lock_guard lock(g_portRegistrationLock);
        // Dropped before libjack closes the client, so no later announcement calls into a closed
        // one.
        std::erase_if(g_portRegistrations, [&](const PortRegistration& kept) { return kept.client == client; });
    }
    return real(client);
}

extern "C" const char** jack_get_ports(jack_client_t* client, const char* portNamePattern, const char* typeNamePattern,
                                       unsigned long flags)
{
    static auto* real = Real<const char**(jack_client_t*, const char*, const char*, unsigned long)>("jack_get_ports");
    Probe(client);
    return real(client, portNamePattern, typeNamePattern, flags);
}

extern "C" jack_port_t* jack_port_by_name(jack_client_t* client, const char* portName)
{
    static auto* real = Real<jack_port_t*(jack_client_t*, const char*)>("jack_port_by_name");
    Probe(client);
    return real(client, portName);
}

extern "C" int jack_port_connected_to(const jack_port_t* port, const char* other)
{
    const ConnectedToScript script = Current(g_connectedToScript);
    return script ? script(port, other) : RealJackPortConnectedTo(port, other);
}

extern "C" int jack_disconnect(jack_client_t* client, const char* source, const char* destination)
{
    // Read before the script is chosen, so a freed client is noticed even when the disconnect is
    // scripted.
    Probe(client);
    const DisconnectScript script = Current(g_disconnectScript);
    return script ? script(client, source, destination) : RealJackDisconnect(client, source, destination);
}

extern "C" int jack_set_port_connect_callback(jack_client_t* client, JackPortConnectCallback callback, void* argument)
{
    static auto* real =
        Real<int(jack_client_t*, JackPortConnectCallback, void*)>("jack_set_port_connect_callback");
    Probe(client);
    // Passed on bare: a wrapper around null would give libjack a callback to run, and
    // CallWrappedConnect would then call null.
    if (callback == nullptr)
        return real(client, callback, argument);
    WrappedConnect* wrapped = nullptr;
    {
        std::lock_guard lock(g_scriptLock);
        wrapped = &g_wrappedConnects.emplace_back(WrappedConnect{callback, argument});
    }
    return real(client, &CallWrappedConnect, wrapped);
}

extern "C" int jack_set_port_registration_callback(jack_client_t* client, JackPortRegistrationCallback callback,
                                                   void* argument)
{
    static auto* real = Real<int(jack_client_t*, JackPortRegistrationCallback, void*)>(
        "jack_set_port_registration_callback");
    Probe(client);
    const int result = real(client, callback, argument);
    // A callback that libjack refused isn't kept, so announcements reach only those it accepted.
    if (result == 0 && callback != nullptr) {
        std::lock_guard lock(g_portRegistrationLock);
        g_portRegistrations.push_back({client, callback, argument});
    }
    return result;
}
