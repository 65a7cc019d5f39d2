// RtMidi 5.0's JACK input unregisters its port (closePort, also from its
// destructor) while its client is still active: its process callback tests
// the port pointer and then reads the port's buffer, and nothing orders that
// against the unregistering on another thread. Now and then the callback
// reads a port that is gone and libjack crashes in the process thread (about
// one run in twenty of these tests). CoreMIDI, what RtMidi serves on macOS,
// has no such step; here, where the tests run RtMidi over JACK, RtMidi's own
// unregistering first deactivates its client: jack_deactivate returns once
// no process cycle of it runs, and RtMidi closes that client right after.
// Our own JACK input and the test's own clients are left as they are.
#include <jack/jack.h>

#include <cstring>
#include <dlfcn.h>

extern "C" int jack_port_unregister(jack_client_t* client, jack_port_t* port)
{
    using Unregister = int (*)(jack_client_t*, jack_port_t*);
    static const auto next = reinterpret_cast<Unregister>(dlsym(RTLD_NEXT, "jack_port_unregister"));
    Dl_info caller{};
    if (dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr &&
        std::strstr(caller.dli_fname, "librtmidi") != nullptr)
        jack_deactivate(client);
    return next(client, port);
}
