// Link-time stand-ins for two libjack calls, for the one test program that
// links jack_seams.cpp: a test scripts what the call does, and without a
// script it is libjack's own. They let a test make JACK behave as another
// server's libjack does, or fail at a moment of the test's choosing.
#pragma once

#include <jack/jack.h>

#include <functional>

using ConnectScript = std::function<int(jack_client_t* client, const char* source, const char* destination)>;
using AliasesScript = std::function<int(const jack_port_t* port, char* const aliases[2])>;

// The next jack_connect of the process runs script instead (once).
void ScriptNextConnect(ConnectScript script);
// Every jack_port_get_aliases runs script until it is cleared (an empty one).
void ScriptAliases(AliasesScript script);

// libjack's own calls.
int RealJackConnect(jack_client_t* client, const char* source, const char* destination);
int RealJackPortGetAliases(const jack_port_t* port, char* const aliases[2]);
