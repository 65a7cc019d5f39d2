// How a loss report reads in the boxes: lines of the window's own, set apart
// from message lines by their dashes, that say what this computer lost (not
// the keyboard) and whether the device went away.
#pragma once

#include "midi/message_loss.h"

#include <string>
#include <vector>

// "-- 37 messages lost by this computer --", and the like ("-- messages may
// have been lost by this computer --" when the driver only knows it missed
// input); then, when the device went away, a line that says so.
std::vector<std::string> LossLines(const MessageLoss& loss);
