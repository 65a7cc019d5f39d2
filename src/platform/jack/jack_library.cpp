#include "jack_library.h"

#include "jack_service.h"

#include <jack/jack.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Set in the environment of the program run again: its second start never
// tries once more, whatever it finds.
constexpr const char* kChosenMark = "KEYTRACE_JACK_LIBRARY_CHOSEN";

void Quiet(const char*) {}

// The real path of the libjack this process loaded.
std::string LoadedLibjack()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&jack_client_open), &info) == 0 || info.dli_fname == nullptr)
        return {};
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) != nullptr ? std::string(resolved) : std::string();
}

// Debian, Ubuntu and Fedora put PipeWire's libjack in pipewire-0.3/jack under
// the folder of the system's libjack.
std::string PipeWireJackFolderBeside(const std::string& loaded)
{
    if (loaded.empty() || loaded.find("/pipewire-") != std::string::npos)
        return {};
    const std::string folder = loaded.substr(0, loaded.rfind('/')) + "/pipewire-0.3/jack";
    return access((folder + "/libjack.so.0").c_str(), R_OK) == 0 ? folder : std::string();
}

bool IsSocket(const std::string& path)
{
    struct stat status{};
    return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Where a PipeWire client connects by default: $PIPEWIRE_REMOTE (a name or a
// path), else pipewire-0, in $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR. Only
// whether a server listens there is asked; nothing is opened.
bool PipeWireRuns()
{
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    if (name.front() == '/')
        return IsSocket(name);
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        const char* folder = std::getenv(variable);
        if (folder != nullptr && *folder != '\0')
            return IsSocket(std::string(folder) + "/" + name);
    }
    return false;
}

bool Jack2ServerAnswers()
{
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    jack_status_t status{};
    jack_client_t* client = jack_client_open(JackClientName("probe").c_str(), JackNoStartServer, &status);
    if (client == nullptr)
        return false;
    jack_client_close(client);
    return true;
}

}  // namespace

void AskPipeWireJackForAliases() noexcept
{
    if (std::getenv("PIPEWIRE_PROPS") == nullptr)
        setenv("PIPEWIRE_PROPS", "{ jack.fill-aliases = true }", 0);
}

void RunOnPipeWireJackIfOnlyItServes(char** argv) noexcept
{
    try {
        if (std::getenv(kChosenMark) != nullptr) {
            unsetenv(kChosenMark);
            return;
        }
        const std::string folder = PipeWireJackFolderBeside(LoadedLibjack());
        // The JACK2 server is asked last: an answer costs a client's open and
        // close, and only a machine with PipeWire gets as far.
        if (folder.empty() || !PipeWireRuns() || Jack2ServerAnswers())
            return;
        const char* previous = std::getenv("LD_LIBRARY_PATH");
        const std::string before = previous != nullptr ? previous : "";
        const std::string path = before.empty() ? folder : folder + ":" + before;
        if (setenv("LD_LIBRARY_PATH", path.c_str(), 1) != 0 || setenv(kChosenMark, "1", 1) != 0)
            return;
        execv("/proc/self/exe", argv);
        // Still here: the program goes on with the libjack it has.
        unsetenv(kChosenMark);
        if (previous != nullptr)
            setenv("LD_LIBRARY_PATH", before.c_str(), 1);
        else
            unsetenv("LD_LIBRARY_PATH");
    } catch (...) {
        // Out of memory this early: the libjack loaded serves as well as it can.
    }
}
