// One received MIDI message, or one block of system-exclusive data, as the
// input component hands it to the application; or, in their stream, a report
// of messages lost on the way (Loss). Whoever takes it owns it.
#pragma once

#include "message_loss.h"

#include <cstdint>
#include <memory>
#include <optional>

struct TMyMidiEvent {
    std::uint8_t StatusByte = 0;   // 240 for system-exclusive data
    std::uint8_t FirstData = 0;    // note number for note messages
    std::uint8_t SecondData = 0;   // velocity for note messages
    std::uint32_t TimeStamp = 0;   // as the driver delivered it
    std::uint16_t SysexSize = 0;   // bytes in SysexBytes
    std::unique_ptr<std::uint8_t[]> SysexBytes;  // null unless bytes arrived
    // Set on a loss report, which is no message: every other field is then 0.
    // It stands between the events taken before and after it.
    std::optional<MessageLoss> Loss;
};
