// Settings, with the texts they raise when refused, and failures injected
// into the driver's calls.
#include "script.h"

#include <algorithm>

namespace input_script {

// Tries an ID from 0 to 4 and checks the outcome against the state read before the call. The
// refusal for an open device comes first, then the one for an ID past the end of names_. Both
// texts are required even with failures armed; only a valid ID on a closed device may fail with
// some other text.
void Script::SetDeviceID()
{
    const std::uint16_t value = in_.U8() % 5;
    const bool wasOpen = Opened();
    try {
        input_->SetDeviceID(value);
    } catch (const EMidiInputError& error) {
        if (wasOpen)
            REQUIRE(What(error) == "Change to DeviceID while device was open");
        else if (value >= names_.size())
            REQUIRE(What(error) == "Invalid device ID");
        else
            REQUIRE(failuresArmed_);
        return;
    }
    REQUIRE(!wasOpen && value < names_.size());
    REQUIRE(input_->DeviceID() == value && input_->ProductName() == names_[value]);
}

void Script::SetProductName()
{
    const std::uint8_t choice = in_.U8() % 5;
    const std::string value = choice < names_.size() ? names_[choice] : (choice == 3 ? "" : "Keys Z");
    const bool wasOpen = Opened();
    // Read before the call because it decides the expected text: an unknown name equal to the
    // current one must raise "Invalid device ID", a different one the "not installed" text. Once
    // failures are armed, a closed device may refuse with any text.
    const std::string previous = input_->ProductName();
    const auto found = std::find(names_.begin(), names_.end(), value);
    try {
        input_->SetProductName(value);
    } catch (const EMidiInputError& error) {
        if (wasOpen)
            REQUIRE(What(error) == "Change to ProductName while device was open");
        else if (!failuresArmed_ && found == names_.end())
            REQUIRE(What(error) == (value == previous ? "Invalid device ID"
                                                      : "MIDI Input Device " + value + " not installed "));
        else
            REQUIRE(failuresArmed_);
        return;
    }
    REQUIRE(!wasOpen && found != names_.end());
    REQUIRE(input_->ProductName() == value);
    REQUIRE(input_->DeviceID() == found - names_.begin());  // the first of that name
}

void Script::SetSysexBufferSize()
{
    ExpectRefusedWhileOpen(in_.U8() % 40, &TMidiInput::SetSysexBufferSize, &TMidiInput::SysexBufferSize,
                           "Change to SysexBufferSize while device was open");
}

void Script::SetSysexBufferCount()
{
    ExpectRefusedWhileOpen(in_.U8() % 5, &TMidiInput::SetSysexBufferCount, &TMidiInput::SysexBufferCount,
                           "Change to SysexBuffercount while device was open");
}

// Shared by both sysex settings, which differ only in the member pointers and the text. Unlike the
// device setters it makes no allowance for armed failures: a closed device must take every value,
// zero included, and read it back unchanged.
void Script::ExpectRefusedWhileOpen(std::uint16_t value, void (TMidiInput::*set)(std::uint16_t),
                                    std::uint16_t (TMidiInput::*get)() const noexcept, const char* refusal)
{
    const bool wasOpen = Opened();
    try {
        (input_.get()->*set)(value);
    } catch (const EMidiInputError& error) {
        REQUIRE(wasOpen && What(error) == refusal);
        return;
    }
    REQUIRE(!wasOpen && (input_.get()->*get)() == value);
}

void Script::SetCapacity()
{
    std::uint16_t value;
    // Small capacities from 1 to 8, or the edges: zero, the limit, one above it and the largest
    // 16-bit value. None may throw, as nothing here catches it.
    switch (in_.U8() % 5) {
    case 0: value = 1 + in_.U8() % 8; break;
    case 1: value = 0; break;
    case 2: value = kMaxRingCapacity; break;
    case 3: value = kMaxRingCapacity + 1; break;
    default: value = 0xFFFF; break;
    }
    input_->SetCapacity(value);  // takes effect at the next Open
}

void Script::FailCall()
{
    const char* call = kCallNames[in_.U8() % kCallNames.size()];
    const std::uint8_t codeChoice = in_.U8();
    // Bytes below 200 pick from kCodes by remainder; 200 to 255 are passed on as the code itself.
    const MMRESULT code = codeChoice < 200 ? kCodes[codeChoice % kCodes.size()] : codeChoice;
    const unsigned skip = in_.U8() % 4;
    const unsigned times = in_.U8() % 3;  // 0: every call from then on
    fake_->FailCall(call, code, skip, times);
    // Set even if the failure never strikes, so the setters' checks only permit a failure from
    // here on and don't demand one.
    failuresArmed_ = true;
}

}  // namespace input_script
