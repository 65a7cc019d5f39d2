#include "jack_seams.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace {

std::mutex g_scriptLock;
ConnectScript g_connectScript;
AliasesScript g_aliasesScript;

template <typename Function>
Function* Real(const char* name)
{
    // The next definition after this program's own: libjack's.
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void ScriptNextConnect(ConnectScript script)
{
    std::lock_guard lock(g_scriptLock);
    g_connectScript = std::move(script);
}

void ScriptAliases(AliasesScript script)
{
    std::lock_guard lock(g_scriptLock);
    g_aliasesScript = std::move(script);
}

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

extern "C" int jack_connect(jack_client_t* client, const char* source, const char* destination)
{
    ConnectScript script;
    {
        std::lock_guard lock(g_scriptLock);
        script = std::exchange(g_connectScript, nullptr);
    }
    return script ? script(client, source, destination) : RealJackConnect(client, source, destination);
}

extern "C" int jack_port_get_aliases(const jack_port_t* port, char* const aliases[2])
{
    AliasesScript script;
    {
        std::lock_guard lock(g_scriptLock);
        script = g_aliasesScript;
    }
    return script ? script(port, aliases) : RealJackPortGetAliases(port, aliases);
}
