// Replays one byte string as a script of driver deliveries, component calls and
// injected driver failures against a TMidiInput on a FakeMidiInDriver, checking
// every event that comes out against a model of what went in. Shared by the
// libFuzzer entry point and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns normally when every check held. A failed check prints what failed
// and aborts; an exception the component should not have raised propagates.
void RunMidiInputScript(const std::uint8_t* data, std::size_t size);
