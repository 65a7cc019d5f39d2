#include "message_loss.h"

namespace {

constexpr LossWord kPositionMask = 0xFFFF;
constexpr LossWord kUncountedBit = LossWord{1} << 16;
constexpr LossWord kDeviceGoneBit = LossWord{1} << 17;
constexpr LossWord kMissedBit = LossWord{1} << 18;
constexpr int kMessagesShift = 19;
constexpr LossWord kMessagesMax = (LossWord{1} << 23) - 1;
constexpr int kSysexShift = 42;
constexpr LossWord kSysexMax = (LossWord{1} << 22) - 1;

// Adds value to the field of largest value max at shift; a sum that does not
// fit keeps the field at its largest and marks the word uncounted.
LossWord AddToField(LossWord word, int shift, LossWord max, std::uint32_t value) noexcept
{
    const LossWord field = (word >> shift) & max;
    LossWord sum = field + value;
    if (sum > max) {
        sum = max;
        word |= kUncountedBit;
    }
    return (word & ~(max << shift)) | (sum << shift);
}

}  // namespace

LossWord AddLoss(LossWord word, std::uint16_t position, const MessageLoss& loss) noexcept
{
    if (word == 0)
        word = position;
    word = AddToField(word, kMessagesShift, kMessagesMax, loss.messages);
    word = AddToField(word, kSysexShift, kSysexMax, loss.sysexBytes);
    if (loss.uncounted)
        word |= kUncountedBit;
    if (loss.deviceGone)
        word |= kDeviceGoneBit;
    if (loss.missed)
        word |= kMissedBit;
    // A loss of nothing still leaves a report, of unknown size: a word that
    // stayed at its position only would read as "nothing lost" at position 0.
    if ((word & ~kPositionMask) == 0)
        word |= kUncountedBit;
    return word;
}

std::uint16_t LossPosition(LossWord word) noexcept
{
    return static_cast<std::uint16_t>(word & kPositionMask);
}

MessageLoss DecodeLoss(LossWord word) noexcept
{
    MessageLoss loss;
    loss.messages = static_cast<std::uint32_t>((word >> kMessagesShift) & kMessagesMax);
    loss.sysexBytes = static_cast<std::uint32_t>((word >> kSysexShift) & kSysexMax);
    loss.uncounted = (word & kUncountedBit) != 0;
    loss.deviceGone = (word & kDeviceGoneBit) != 0;
    loss.missed = (word & kMissedBit) != 0;
    return loss;
}

TEventEntry LossEntry(LossWord word) noexcept
{
    const LossWord payload = word >> 16;
    TEventEntry entry;
    entry.TimeStamp = static_cast<std::uint32_t>(payload);
    entry.ShortData = kLossEntryTag | static_cast<std::uint32_t>(payload >> 32);
    entry.LongHeader = nullptr;
    return entry;
}

bool IsLossEntry(const TEventEntry& entry) noexcept
{
    return entry.LongHeader == nullptr && (entry.ShortData & kEntryTagMask) == kLossEntryTag;
}

MessageLoss DecodeLossEntry(const TEventEntry& entry) noexcept
{
    const LossWord payload = entry.TimeStamp | (LossWord{entry.ShortData & 0xFFFF} << 32);
    return DecodeLoss(payload << 16);
}
