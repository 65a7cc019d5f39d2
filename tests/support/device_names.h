// The names a driver lists, in its order: what a user would see in the
// device box.
#pragma once

#include "platform/driver.h"

#include <string>
#include <vector>

// A device whose capabilities can't be read (gone between count and read) is
// left out.
std::vector<std::string> DeviceNames(MidiInDriver& driver);
