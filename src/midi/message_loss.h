// Messages lost on their way to the application, and the two forms a loss
// takes between the driver callback and the component: a word that the two
// threads hand over with one atomic operation, and an entry in the ring that
// stands where the messages went missing.
#pragma once

#include "event_ring.h"

#include <cstdint>

// What one report says. A report stands between the events taken before and
// after it.
struct MessageLoss {
    std::uint32_t messages = 0;    // short messages known to be lost
    std::uint32_t sysexBytes = 0;  // system-exclusive bytes known to be lost
    bool uncounted = false;        // more were lost than the numbers say (or no number was known)
    bool deviceGone = false;       // the device went away: nothing more will come from it
    // Input went by that the driver could not read (it was held up): messages
    // may have been lost, or none. With a number it reads "at least".
    bool missed = false;

    bool Any() const noexcept { return messages != 0 || sysexBytes != 0 || uncounted || deviceGone || missed; }
};

// The word: 0 while nothing is lost; otherwise
//   bits  0-15  the ring's put count (RingPutCount) when the loss began, so
//               that the consumer knows it has taken everything before it
//   bits 16-63  the loss's payload:
//     bit  16     uncounted
//     bit  17     deviceGone
//     bit  18     missed
//     bits 19-41  messages, 23 bits
//     bits 42-63  sysexBytes, 22 bits
// A number too large for its bits stays at its largest value and marks the
// report uncounted, so that it reads "at least".
using LossWord = std::uint64_t;

// word with loss added; a word of 0 starts at position.
LossWord AddLoss(LossWord word, std::uint16_t position, const MessageLoss& loss) noexcept;
std::uint16_t LossPosition(LossWord word) noexcept;
MessageLoss DecodeLoss(LossWord word) noexcept;

// ShortData's top byte is 0 in every entry made from a received message (a
// packed short message has three bytes); this tag in it marks a loss entry,
// which carries the word's payload in TimeStamp and ShortData's low 16 bits.
constexpr std::uint32_t kEntryTagMask = 0xFF000000;
constexpr std::uint32_t kLossEntryTag = 0x4C000000;

TEventEntry LossEntry(LossWord word) noexcept;
bool IsLossEntry(const TEventEntry& entry) noexcept;
MessageLoss DecodeLossEntry(const TEventEntry& entry) noexcept;
