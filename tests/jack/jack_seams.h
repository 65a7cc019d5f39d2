// Link-time stand-ins for libjack calls, for the one test program that links
// jack_seams.cpp: a test scripts what the call does, and without a script it
// is libjack's own. They let a test make JACK behave as another server's
// libjack does, or fail at a moment of the test's choosing.
//
// libjack isn't built with the address sanitizer, so its own reads of a
// client it has freed go unseen; every stand-in that takes a client reads it
// first, here, where the sanitizer sees it.
#pragma once

#include <jack/jack.h>

#include <functional>
#include <string>

using ConnectScript = std::function<int(jack_client_t* client, const char* source, const char* destination)>;
using AliasesScript = std::function<int(const jack_port_t* port, char* const aliases[2])>;
using ConnectedToScript = std::function<int(const jack_port_t* port, const char* other)>;
using DisconnectScript = std::function<int(jack_client_t* client, const char* source, const char* destination)>;
using ConnectObserver = std::function<void(jack_port_id_t a, jack_port_id_t b, int connected)>;

// The next jack_connect of the process runs script instead (once).
void ScriptNextConnect(ConnectScript script);
// Every jack_port_get_aliases runs script until it is cleared (an empty one).
void ScriptAliases(AliasesScript script);
// Every jack_port_connected_to runs script until it is cleared.
void ScriptConnectedTo(ConnectedToScript script);
// Every jack_disconnect runs script until it is cleared.
void ScriptDisconnect(DisconnectScript script);
// Every port-connect callback set through jack_set_port_connect_callback is
// wrapped: once it has returned, observer runs, on the same thread (until
// it is cleared).
void ObserveConnectCallbacks(ConnectObserver observer);

// Every port-registration callback set through
// jack_set_port_registration_callback is kept until its client closes, and
// AnnouncePortRegistration calls each kept one with these arguments, on the
// caller's thread, as libjack would on its own: what PipeWire 1.x's libjack
// tells its clients while it hides another client's port.
void AnnouncePortRegistration(jack_port_id_t port, int registered);

// Every jack_client_close first runs script (until it is cleared), then
// libjack's own: a script that waits holds the close up there, as a libjack
// that hangs in its close does.
void ScriptBeforeClose(std::function<void()> script);

// From now on, a shutdown libjack reports for a client whose name hold
// accepts never reaches the callback registered for it, as when that client's
// thread hasn't got to it yet; the others pass. An empty hold lets all pass.
void HoldBackShutdowns(std::function<bool(const std::string& clientName)> hold);
// Waits until libjack has reported count shutdowns in all, held back or
// passed on (and the callback has returned), since the program started;
// false after timeoutMs.
bool WaitForShutdowns(int count, int timeoutMs);
int ShutdownsReported();

// libjack's own calls.
int RealJackConnect(jack_client_t* client, const char* source, const char* destination);
int RealJackPortGetAliases(const jack_port_t* port, char* const aliases[2]);
int RealJackPortConnectedTo(const jack_port_t* port, const char* other);
int RealJackDisconnect(jack_client_t* client, const char* source, const char* destination);
