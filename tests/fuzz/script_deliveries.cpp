// Deliveries: what the driver hands the callback, from well-formed notes,
// system-exclusive blocks and loss reports to notifications no driver should
// send.
#include "script.h"

#include <algorithm>

namespace input_script {

void Script::SendSequencedShort()
{
    const std::uint8_t status = in_.U8();
    if (!ChannelHasRoom())
        return;
    const std::uint16_t sequence = nextSequence_++;
    const DWORD packed = status | ((sequence & 0x7Fu) << 8) | (((sequence >> 7) & 0x7Fu) << 16);
    sequenced_ = true;
    fake_->SendShort(packed, nextStamp_++);
}

void Script::SendShort()
{
    DWORD packed = 0;
    switch (in_.U8() % 4) {
    case 0: packed = 0xFE; break;
    case 1: packed = 0xF8; break;
    case 2: packed = 0xFEu | (static_cast<DWORD>(in_.U8()) << 8); break;  // not filtered
    default: packed = in_.U32(); break;
    }
    if (!ChannelHasRoom())
        return;
    sequenced_ = true;
    fake_->SendShort(packed, nextStamp_++);
}

void Script::SendSysex()
{
    const std::uint8_t lengthByte = in_.U8();
    std::size_t length = lengthByte;
    if (lengthByte >= 128)
        length = ((static_cast<std::size_t>(lengthByte & 0x7F) << 8) | in_.U8()) % 10001;
    const std::uint8_t seed = in_.U8();
    const UINT message = (seed & 1) ? MIM_LONGERROR : MIM_LONGDATA;
    if (!ChannelHasRoom())
        return;
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    captured_.clear();
    sequenced_ = true;
    const std::size_t used = fake_->SendSysex(bytes, nextStamp_++, message);
    // Every buffer the driver filled was passed to the callback, holding the
    // next part of the block.
    REQUIRE(captured_.size() == used);
    std::size_t offset = 0;
    for (const auto& part : captured_) {
        REQUIRE(offset + part.size() <= bytes.size());
        REQUIRE(std::equal(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
        offset += part.size();
    }
}

void Script::SendRaw()
{
    UINT message;
    DWORD_PTR param1;
    switch (in_.U8() % 4) {
    case 0:
        message = MIM_DATA;
        param1 = static_cast<DWORD_PTR>(in_.U64());
        break;
    case 1:
        message = kIgnoredMessages[in_.U8() % kIgnoredMessages.size()];
        param1 = static_cast<DWORD_PTR>(in_.U64());
        break;
    case 2: {
        // A quarter of these go to the driver's own loss reports and the
        // codes beside them, which nobody sends.
        const std::uint16_t code = in_.U16();
        message = (code & 0xC000u) == 0xC000u ? MIM_KEYTRACE_INPUTLOST - 1 + (code & 7u) % 5u : code;
        param1 = static_cast<DWORD_PTR>(in_.U64());
        break;
    }
    default:
        message = (in_.U8() & 1) ? MIM_LONGERROR : MIM_LONGDATA;
        param1 = 0xFE;
        break;
    }
    // A buffer notification carries a header the driver handed out; the
    // only other values allowed are those filtered before any use.
    if (message == MIM_LONGDATA || message == MIM_LONGERROR)
        param1 = (param1 & 1) ? 0xF8 : 0xFE;
    const DWORD_PTR param2 = in_.U32();
    if (!ChannelHasRoom())
        return;
    sequenced_ = false;
    fake_->SendRaw(message, param1, param2);
}

}  // namespace input_script
