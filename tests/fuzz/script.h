// The script's parts, shared by the files that hold its steps: the reader of
// the byte string, the driver it puts in front of the fake, the model of what
// the ring must hold, and the script itself. midi_input_script.cpp runs a
// script (set-up, one step per byte, the end); script_deliveries.cpp,
// script_calls.cpp and script_settings.cpp hold the steps.
#pragma once

#include "forwarding_driver.h"
#include "midi/midi_input.h"
#include "platform/fake/fake_driver.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace input_script {

// Checks run on the driver's thread and inside the component's handlers too,
// where an exception would not reach the caller: a failure aborts on the spot.
[[noreturn]] void Fail(const char* what, const char* file, int line);

#define REQUIRE(condition)                                    \
    do {                                                      \
        if (!(condition))                                     \
            ::input_script::Fail(#condition, __FILE__, __LINE__); \
    } while (0)

// Reads the script; past its end every read is 0, so any byte string is a
// script.
class ScriptBytes {
public:
    ScriptBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }
    std::uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t U16()
    {
        const unsigned low = U8();
        return static_cast<std::uint16_t>(low | (U8() << 8));
    }
    std::uint32_t U32()
    {
        const std::uint32_t low = U16();
        return low | (static_cast<std::uint32_t>(U16()) << 16);
    }
    std::uint64_t U64()
    {
        const std::uint64_t low = U32();
        return low | (static_cast<std::uint64_t>(U32()) << 32);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

inline constexpr std::array<const char*, 11> kCallNames = {
    "midiInGetNumDevs", "midiInGetDevCaps",      "midiInOpen",  "midiInPrepareHeader",
    "midiInUnprepareHeader", "midiInAddBuffer", "midiInStart", "midiInStop",
    "midiInReset",      "midiInClose",           "midiInGetErrorText"};

// 0x10000 does not fit the component's 16-bit Error: it must still count as a
// failure.
inline constexpr std::array<MMRESULT, 10> kCodes = {
    MMSYSERR_ERROR,        MMSYSERR_BADDEVICEID, MMSYSERR_ALLOCATED, MMSYSERR_INVALHANDLE,
    MMSYSERR_NOMEM,        MMSYSERR_INVALPARAM,  MIDIERR_UNPREPARED, MIDIERR_STILLPLAYING,
    MIDIERR_NOTREADY,      0x10000};

inline constexpr std::array<UINT, 4> kIgnoredMessages = {MIM_OPEN, MIM_CLOSE, MIM_ERROR, MIM_MOREDATA};

inline const std::array<std::string, 3> kDeviceNames = {"Keys A", "Keys B", "Keys C"};

// Notifications kept in the channel stay below a page of the pipe, so that none
// is lost to a full channel (which the model could not foresee).
inline constexpr std::size_t kMaxPostedNotifications = 1000;

// What the driver in front of the fake saw. The script owns it: the driver
// itself dies with the component.
struct DriverObservations {
    std::size_t calls = 0;
    bool destroying = false;
    bool releaseRefused = false;
    MidiInProc componentCallback = nullptr;
};

// Sits between the component and the fake: counts calls, puts an observer in
// front of the component's callback, and notes whether the destructor's
// release of the device was refused.
class ObservedDriver : public ForwardingDriver {
public:
    ObservedDriver(FakeMidiInDriver& fake, DriverObservations& seen) : ForwardingDriver(fake), seen_(seen) {}

    MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                        DWORD flags) override;

private:
    void Answered(std::string_view call, MMRESULT result) override;

    DriverObservations& seen_;
};

// Messages lost and not yet reported, as they add up: the sums are kept whole,
// so that a report's saturation is the model's own arithmetic.
struct ExpectedLoss {
    std::uint64_t messages = 0;
    std::uint64_t sysexBytes = 0;
    bool uncounted = false;
    bool deviceGone = false;
    bool missed = false;

    void Add(const ExpectedLoss& more)
    {
        messages += more.messages;
        sysexBytes += more.sysexBytes;
        uncounted = uncounted || more.uncounted;
        deviceGone = deviceGone || more.deviceGone;
        missed = missed || more.missed;
    }
};

// What one ring entry must turn into when it is taken: a message, a block of
// system-exclusive data, or a loss report the callback placed before the
// entry that followed it.
struct ExpectedEntry {
    bool sysex = false;
    std::uint32_t shortData = 0;
    std::uint32_t timeStamp = 0;
    bool sequenced = false;  // timeStamp came from the script's rising counter
    std::vector<std::uint8_t> bytes;
    MIDIHDR* header = nullptr;  // the buffer that goes back to the driver
    bool isLoss = false;
    ExpectedLoss loss;
};

// A report counts messages in 23 bits and system-exclusive bytes in 22; a
// larger sum reads as the largest, and uncounted.
inline constexpr std::uint64_t kLossMessagesMax = (std::uint64_t{1} << 23) - 1;
inline constexpr std::uint64_t kLossSysexMax = (std::uint64_t{1} << 22) - 1;

// What the component must report for loss.
MessageLoss Reported(const ExpectedLoss& loss);
bool SameLoss(const MessageLoss& a, const MessageLoss& b);
bool Says(const ExpectedLoss& loss);  // whether a report of it says anything
// The buffers on the record's refused list, oldest first.
std::vector<MIDIHDR*> RefusedOn(const TCallbackRecord& record);

// Where the model is in the notifications the channel hands the component.
enum class Reached { OverflowHandler, InputHandler, End, Raised };

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

    void Run();
    // Called by the observer in front of MidiInCallback, on the driver's
    // thread, while the script's thread waits for the delivery to end.
    void Delivered(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);

private:
    bool Opened() const { return input_->State() == isOpen; }
    void Step(std::uint8_t op);
    void Finish();

    // Deliveries (script_deliveries.cpp).
    bool ChannelHasRoom() const { return posted_.size() < kMaxPostedNotifications; }
    void SendSequencedShort();
    void SendShort();
    void SendSysex();
    void SendRaw();

    // Component calls and the handlers they lead to (script_calls.cpp).
    void Open();
    void StartOrStop(bool start);
    void Close();
    bool TakeOne();
    void TakeEvent();
    void OnMidiInput(TMidiInput& sender);
    void OnOverflow(TMidiInput& sender);
    void Dispatch();
    // Follows the component through the notifications that call no handler,
    // up to the point `reached` stands for; fails if it comes elsewhere.
    void Follow(Reached reached);
    // Poll's giving back of the refused buffers, as the driver's queue shows it.
    void Requeue();

    // The ring's two sides, as modelled (script_calls.cpp). Count is the
    // entries held plus the removals the consumer has not handed over.
    std::size_t ModelCount() const { return ring_.size() + removed_; }
    // PendingCount: every removal handed over, and what waits.
    std::size_t ModelPendingCount();
    void ModelRemove();
    // The entries, the refused buffers and the report the record holds now
    // are those of the model.
    void CheckRecord(const TCallbackRecord& record) const;

    // Settings and injected failures (script_settings.cpp).
    static std::string What(const EMidiInputError& error) { return error.what(); }
    void SetDeviceID();
    void SetProductName();
    void SetSysexBufferSize();
    void SetSysexBufferCount();
    // A setting that the component takes while closed and refuses, with
    // refusal as its text, while open.
    void ExpectRefusedWhileOpen(std::uint16_t value, void (TMidiInput::*set)(std::uint16_t),
                                std::uint16_t (TMidiInput::*get)() const noexcept, const char* refusal);
    void SetCapacity();
    void FailCall();

    ScriptBytes in_;
    std::unique_ptr<FakeMidiInDriver> fake_;
    DriverObservations seen_;
    std::unique_ptr<TMidiInput> input_;
    std::vector<std::string> names_;
    std::vector<UINT> held_;
    std::size_t baseline_ = 0;
    std::size_t leftAtBaseline_ = 0;

    // Locked blocks in use less those an Open left to a driver that would not
    // let go of a device (kept for the rest of the process).
    std::size_t Owned() const noexcept
    {
        return LockedBlocksInUse() - (LockedBlocksLeftToDrivers() - leftAtBaseline_);
    }
    bool mayKeep_ = false;
    bool failuresArmed_ = false;
    bool sysexOnly_ = false;
    bool sequenced_ = false;
    bool inDispatch_ = false;
    std::uint16_t openCapacity_ = 0;
    std::uint16_t nextSequence_ = 0;
    std::uint32_t nextStamp_ = 1;
    std::uint32_t lastTakenStamp_ = 0;
    std::deque<ExpectedEntry> ring_;    // entries of the open ring, oldest first
    std::uint16_t puts_ = 0;            // RingPutCount and RingTakeCount, as modelled
    std::uint16_t takes_ = 0;
    std::size_t view_ = 0;              // the consumer's view of the entries, and the
    std::size_t removed_ = 0;           // removals it has not handed over yet
    bool lossWaiting_ = false;          // the record holds a report not yet placed or taken
    ExpectedLoss loss_;                 // what it says
    std::uint16_t lossPosition_ = 0;    // and where it stands
    bool goneReported_ = false;         // since Open
    std::vector<MIDIHDR*> refused_;     // refused buffers on the record, oldest first
    std::deque<MIDIHDR*> queued_;       // the driver's queue of the open device; null: one of Open's
    std::deque<unsigned> posted_;       // notifications in the channel, oldest first
    bool dataPending_ = false;          // the callback record's flags, as modelled
    bool overflowPending_ = false;
    bool readNext_ = true;              // the component reads the next notification next
    bool raiseDue_ = false;             // a buffer was not taken back: Poll raises after the handler
    bool refusalPending_ = false;       // a taken block's buffer was not taken back: the next take raises
    bool takeRaised_ = false;           // a handler's TakeEvent raised
    unsigned inputHandlerCalls_ = 0;
    std::vector<std::vector<std::uint8_t>> captured_;  // parts seen by the current SendSysex
};

}  // namespace input_script
