// The scripted driver's text for a result code, as the component asks for it
// and shows it: what a test expects an exception or an error box to say.
#pragma once

#include "platform/mm_types.h"

#include <string>

std::string DriverText(MMRESULT code);
