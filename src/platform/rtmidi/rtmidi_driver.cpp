// INTERIM, being replaced by the RtMidi driver: a machine without devices.
#include "platform/driver.h"
#include "platform/fake/fake_driver.h"
std::unique_ptr<MidiInDriver> CreatePlatformDriver() { return std::make_unique<FakeMidiInDriver>(); }
