#include "midi_input_script.h"

#include "midi/midi_input.h"
#include "platform/fake/fake_driver.h"
#include "platform/locked_memory.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KEYTRACE_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEYTRACE_HAVE_LSAN 1
#endif
#endif
#ifdef KEYTRACE_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Checks run on the driver's thread and inside the component's handlers too,
// where an exception would not reach the caller: a failure aborts on the spot.
[[noreturn]] void Fail(const char* what, int line)
{
    std::fprintf(stderr, "midi input script: check failed (line %d): %s\n", line, what);
    std::fflush(stderr);
    std::abort();
}

#define REQUIRE(condition)                     \
    do {                                       \
        if (!(condition))                      \
            Fail(#condition, __LINE__);        \
    } while (0)

// Reads the script; past its end every read is 0, so any byte string is a
// script.
class ScriptBytes {
public:
    ScriptBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16()
    {
        const unsigned low = u8();
        return static_cast<std::uint16_t>(low | (u8() << 8));
    }
    std::uint32_t u32()
    {
        const std::uint32_t low = u16();
        return low | (static_cast<std::uint32_t>(u16()) << 16);
    }
    std::uint64_t u64()
    {
        const std::uint64_t low = u32();
        return low | (static_cast<std::uint64_t>(u32()) << 32);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

constexpr std::array<const char*, 11> kCallNames = {
    "midiInGetNumDevs", "midiInGetDevCaps",      "midiInOpen",  "midiInPrepareHeader",
    "midiInUnprepareHeader", "midiInAddBuffer", "midiInStart", "midiInStop",
    "midiInReset",      "midiInClose",           "midiInGetErrorText"};

// 0x10000 does not fit the component's 16-bit Error: it must still count as a
// failure.
constexpr std::array<MMRESULT, 10> kCodes = {
    MMSYSERR_ERROR,        MMSYSERR_BADDEVICEID, MMSYSERR_ALLOCATED, MMSYSERR_INVALHANDLE,
    MMSYSERR_NOMEM,        MMSYSERR_INVALPARAM,  MIDIERR_UNPREPARED, MIDIERR_STILLPLAYING,
    MIDIERR_NOTREADY,      0x10000};

constexpr std::array<UINT, 4> kIgnoredMessages = {MIM_OPEN, MIM_CLOSE, MIM_ERROR, MIM_MOREDATA};

const std::array<std::string, 3> kDeviceNames = {"Keys A", "Keys B", "Keys C"};

// Notifications kept in the channel stay below a page of the pipe, so that none
// is lost to a full channel (which the model could not foresee).
constexpr std::size_t kMaxPostedNotifications = 1000;

// Each refused destruction keeps locked blocks (separate mappings) for the
// rest of the process; past this many, destruction runs without failures.
constexpr unsigned kMaxKeptDestructions = 500;
unsigned g_keptDestructions = 0;

class Script;
Script* g_script = nullptr;
void CALLBACK ObservedCallback(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                               DWORD_PTR param2);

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
class ObservedDriver : public MidiInDriver {
public:
    ObservedDriver(FakeMidiInDriver& fake, DriverObservations& seen) : fake_(fake), seen_(seen) {}

    UINT midiInGetNumDevs() override
    {
        ++seen_.calls;
        return fake_.midiInGetNumDevs();
    }
    MMRESULT midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps) override
    {
        ++seen_.calls;
        return fake_.midiInGetDevCaps(deviceId, caps);
    }
    MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                        DWORD flags) override
    {
        ++seen_.calls;
        REQUIRE(callback == MidiInCallback);
        seen_.componentCallback = callback;
        return fake_.midiInOpen(handle, deviceId, ObservedCallback, instance, flags);
    }
    MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override
    {
        ++seen_.calls;
        return fake_.midiInPrepareHeader(handle, header, headerSize);
    }
    MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override
    {
        ++seen_.calls;
        return release(fake_.midiInUnprepareHeader(handle, header, headerSize));
    }
    MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override
    {
        ++seen_.calls;
        return fake_.midiInAddBuffer(handle, header, headerSize);
    }
    MMRESULT midiInStart(HMIDIIN handle) override
    {
        ++seen_.calls;
        return fake_.midiInStart(handle);
    }
    MMRESULT midiInStop(HMIDIIN handle) override
    {
        ++seen_.calls;
        return fake_.midiInStop(handle);
    }
    MMRESULT midiInReset(HMIDIIN handle) override
    {
        ++seen_.calls;
        return release(fake_.midiInReset(handle));
    }
    MMRESULT midiInClose(HMIDIIN handle) override
    {
        ++seen_.calls;
        return release(fake_.midiInClose(handle));
    }
    MMRESULT midiInGetErrorText(MMRESULT code, char* text, UINT textSize) override
    {
        ++seen_.calls;
        return fake_.midiInGetErrorText(code, text, textSize);
    }

private:
    MMRESULT release(MMRESULT result)
    {
        if (seen_.destroying && result != MMSYSERR_NOERROR)
            seen_.releaseRefused = true;
        return result;
    }

    FakeMidiInDriver& fake_;
    DriverObservations& seen_;
};

// What one ring entry must turn into when it is taken.
struct ExpectedEntry {
    bool sysex = false;
    std::uint32_t shortData = 0;
    std::uint32_t timeStamp = 0;
    bool sequenced = false;  // timeStamp came from the script's rising counter
    std::vector<std::uint8_t> bytes;
};

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

    void run()
    {
        const std::uint8_t setup = in_.u8();
        const std::size_t deviceCount = 1 + (setup & 3u) % 3;
        std::vector<FakeDevice> devices;
        for (std::size_t i = 0; i < deviceCount; ++i)
            devices.push_back({kDeviceNames[i], static_cast<std::uint16_t>(i + 1), 0x20,
                               static_cast<std::uint32_t>(0x100 + i)});
        if ((setup & 4u) && deviceCount > 1)
            devices[1].name = devices[0].name;  // the lower number must win
        for (const auto& device : devices)
            names_.push_back(device.name);
        mayKeep_ = (setup & 0xF0u) == 0xF0u && g_keptDestructions < kMaxKeptDestructions;

#ifdef KEYTRACE_HAVE_LSAN
        // A destructor whose release is refused keeps its channel and buffers
        // on purpose; in such a script nothing allocated may count as a leak.
        struct LeakCheckPause {
            bool on;
            explicit LeakCheckPause(bool pause) : on(pause)
            {
                if (on)
                    __lsan_disable();
            }
            ~LeakCheckPause()
            {
                if (on)
                    __lsan_enable();
            }
        } pause(mayKeep_);
#endif

        baseline_ = LockedBlocksInUse();
        leftAtBaseline_ = LockedBlocksLeftToDrivers();
        fake_ = std::make_unique<FakeMidiInDriver>(devices);
        if (setup & 8u) {
            // The constructor must survive a driver that can't describe device 0.
            fake_->failCall("midiInGetDevCaps", kCodes[(setup >> 4) % kCodes.size()]);
            failuresArmed_ = true;
        }
        input_ = std::make_unique<TMidiInput>(std::make_unique<ObservedDriver>(*fake_, seen_));
        REQUIRE(input_->State() == isClosed);
        REQUIRE(input_->DeviceCount() == deviceCount);
        input_->OnMidiInput = [this](TMidiInput& sender) { onMidiInput(sender); };
        input_->OnOverflow = [this](TMidiInput& sender) { onOverflow(sender); };

        while (!in_.done())
            step(in_.u8());

        finish();
    }

    // Called by the observer in front of MidiInCallback, on the driver's
    // thread, while the script's thread waits for the delivery to end.
    void delivered(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2)
    {
        auto* record = reinterpret_cast<TCallbackRecord*>(instance);
        REQUIRE(record != nullptr);
        TEventRing* ring = record->Ring;
        const bool isLong = message == MIM_LONGDATA || message == MIM_LONGERROR;
        const bool accepted = (message == MIM_DATA || isLong) && param1 != 0xFE && param1 != 0xF8 &&
                              ring != nullptr && !(message == MIM_DATA && sysexOnly_);
        const std::uint16_t before = ring ? ring->Count.load() : 0;
        const bool room = ring != nullptr && before < ring->Capacity;
        const bool tracked = !seen_.destroying && input_->State() == isOpen;
        if (tracked) {
            REQUIRE(ring == input_->EventRing());
            REQUIRE(ring->Capacity == openCapacity_);
            // Count includes removals the consumer has not yet taken off it.
            // (The GUI thread waits for this delivery, so reading its field
            // here is ordered.)
            REQUIRE(static_cast<std::size_t>(before - ring->consumerRemoved) == ring_.size());
        }

        ExpectedEntry entry;
        entry.timeStamp = static_cast<std::uint32_t>(param2);
        entry.sequenced = sequenced_;
        if (accepted && isLong) {
            // What the driver wrote into the buffer: it must come out unchanged
            // however long the entry waits in the ring.
            const auto* header = reinterpret_cast<const MIDIHDR*>(param1);
            REQUIRE(header->dwBytesRecorded <= header->dwBufferLength);
            entry.sysex = true;
            entry.bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
            captured_.push_back(entry.bytes);
        } else {
            entry.shortData = static_cast<std::uint32_t>(param1);
        }

        seen_.componentCallback(handle, message, instance, param1, param2);

        const std::uint16_t after = ring ? ring->Count.load() : 0;
        if (!accepted) {
            REQUIRE(after == before);
            return;
        }
        REQUIRE(after == before + (room ? 1 : 0));
        // One notification of each kind pending at most: the callback posts
        // only when the component has taken the last one.
        bool& pending = room ? dataPending_ : overflowPending_;
        if (!pending) {
            posted_.push_back(room ? kDataNotification : kOverflowNotification);
            pending = true;
        }
        if (tracked && room)
            ring_.push_back(std::move(entry));
    }

private:
    bool opened() const { return input_->State() == isOpen; }

    void step(std::uint8_t op)
    {
        switch (op % 20) {
        case 0: sendSequencedShort(); break;
        case 1: sendShort(); break;
        case 2: sendSysex(); break;
        case 3: sendRaw(); break;
        case 4: open(); break;
        case 5: startOrStop(true); break;
        case 6: startOrStop(false); break;
        case 7: close(); break;
        case 8: takeEvent(); break;
        case 9: REQUIRE(input_->PendingCount() == (opened() ? ring_.size() : 0)); break;
        case 10: dispatch(); break;
        case 11: setDeviceID(); break;
        case 12: setProductName(); break;
        case 13: setSysexBufferSize(); break;
        case 14: setSysexBufferCount(); break;
        case 15: sysexOnly_ = in_.u8() & 1; input_->SetSysexOnly(sysexOnly_); break;
        case 16: setCapacity(); break;
        case 17: failCall(); break;
        case 18: fake_->clearFailures(); failuresArmed_ = false; break;
        default: {
            const UINT device = in_.u8() % 4;
            fake_->holdDevice(device);
            held_.push_back(device);
            break;
        }
        }
        if (opened())
            REQUIRE(input_->PendingCount() == ring_.size());
        else
            REQUIRE(input_->PendingCount() == 0);
    }

    // --- deliveries ------------------------------------------------------------

    bool channelHasRoom() const { return posted_.size() < kMaxPostedNotifications; }

    void sendSequencedShort()
    {
        const std::uint8_t status = in_.u8();
        if (!channelHasRoom())
            return;
        const std::uint16_t sequence = nextSequence_++;
        const DWORD packed = status | ((sequence & 0x7Fu) << 8) | (((sequence >> 7) & 0x7Fu) << 16);
        sequenced_ = true;
        fake_->sendShort(packed, nextStamp_++);
    }

    void sendShort()
    {
        DWORD packed = 0;
        switch (in_.u8() % 4) {
        case 0: packed = 0xFE; break;
        case 1: packed = 0xF8; break;
        case 2: packed = 0xFEu | (static_cast<DWORD>(in_.u8()) << 8); break;  // not filtered
        default: packed = in_.u32(); break;
        }
        if (!channelHasRoom())
            return;
        sequenced_ = true;
        fake_->sendShort(packed, nextStamp_++);
    }

    void sendSysex()
    {
        const std::uint8_t lengthByte = in_.u8();
        std::size_t length = lengthByte;
        if (lengthByte >= 128)
            length = ((static_cast<std::size_t>(lengthByte & 0x7F) << 8) | in_.u8()) % 10001;
        const std::uint8_t seed = in_.u8();
        const UINT message = (seed & 1) ? MIM_LONGERROR : MIM_LONGDATA;
        if (!channelHasRoom())
            return;
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
        captured_.clear();
        sequenced_ = true;
        const std::size_t used = fake_->sendSysex(bytes, nextStamp_++, message);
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

    void sendRaw()
    {
        UINT message;
        DWORD_PTR param1;
        switch (in_.u8() % 4) {
        case 0:
            message = MIM_DATA;
            param1 = static_cast<DWORD_PTR>(in_.u64());
            break;
        case 1:
            message = kIgnoredMessages[in_.u8() % kIgnoredMessages.size()];
            param1 = static_cast<DWORD_PTR>(in_.u64());
            break;
        case 2:
            message = in_.u16();
            param1 = static_cast<DWORD_PTR>(in_.u64());
            break;
        default:
            message = (in_.u8() & 1) ? MIM_LONGERROR : MIM_LONGDATA;
            param1 = 0xFE;
            break;
        }
        // A buffer notification carries a header the driver handed out; the
        // only other values allowed are those filtered before any use.
        if (message == MIM_LONGDATA || message == MIM_LONGERROR)
            param1 = (param1 & 1) ? 0xF8 : 0xFE;
        const DWORD_PTR param2 = in_.u32();
        if (!channelHasRoom())
            return;
        sequenced_ = false;
        fake_->sendRaw(message, param1, param2);
    }

    // --- component calls -------------------------------------------------------

    void open()
    {
        const bool wasOpen = opened();
        const std::uint16_t capacity = input_->Capacity();
        const std::size_t headers =
            input_->SysexBufferSize() > 0 ? input_->SysexBufferCount() : 0;
        const bool deviceFree =
            input_->DeviceID() < names_.size() &&
            std::find(held_.begin(), held_.end(), input_->DeviceID()) == held_.end();
        input_->Open();  // silent by contract: anything it raises escapes
        if (wasOpen) {
            REQUIRE(opened());
            return;
        }
        if (!opened()) {
            REQUIRE(!(capacity >= 1 && capacity <= kMaxRingCapacity && deviceFree && !failuresArmed_));
            if (input_->DeviceHandle() == nullptr)
                REQUIRE(Owned() == baseline_);
            return;
        }
        REQUIRE(capacity >= 1 && capacity <= kMaxRingCapacity);
        ring_.clear();
        dataPending_ = overflowPending_ = false;  // Open clears the record's flags
        openCapacity_ = capacity;
        REQUIRE(input_->PendingCount() == 0);
        REQUIRE(input_->SysexHeaderCount() == headers);
        REQUIRE(fake_->queuedHeaders() == headers);
        // The callback record, the ring's two blocks, two per buffer.
        REQUIRE(Owned() == baseline_ + 3 + 2 * headers);
    }

    void startOrStop(bool start)
    {
        const bool wasOpen = opened();
        const std::size_t calls = seen_.calls;
        try {
            if (start)
                input_->Start();
            else
                input_->Stop();
        } catch (const EMidiInputError&) {
            REQUIRE(wasOpen && failuresArmed_);
        }
        if (!wasOpen)
            REQUIRE(seen_.calls == calls);
    }

    void close()
    {
        const bool wasOpen = opened();
        const std::size_t calls = seen_.calls;
        bool raised = false;
        try {
            input_->Close();
        } catch (const EMidiInputError&) {
            raised = true;
            REQUIRE(wasOpen && failuresArmed_);
        }
        REQUIRE(!opened());
        if (!wasOpen) {
            REQUIRE(seen_.calls == calls);
            return;
        }
        // The ring's entries are gone with it, taken or not.
        ring_.clear();
        if (!raised) {
            REQUIRE(input_->DeviceHandle() == nullptr);
            REQUIRE(Owned() == baseline_ + 1);  // the callback record stays
        }
    }

    // Takes one event and checks it against the model's oldest entry. Returns
    // whether an event came out; a refused re-queue propagates.
    bool takeOne()
    {
        const bool open = opened();
        const std::size_t calls = seen_.calls;
        const std::size_t queued = fake_->queuedHeaders();
        std::unique_ptr<TMyMidiEvent> event;
        try {
            event = input_->TakeEvent();
        } catch (const EMidiInputError&) {
            // Only giving a buffer back can fail; the entry is moved past.
            REQUIRE(open && !ring_.empty() && ring_.front().sysex && failuresArmed_);
            ring_.pop_front();
            throw;
        }
        if (!open || ring_.empty()) {
            REQUIRE(event == nullptr);
            REQUIRE(seen_.calls == calls);
            return false;
        }
        REQUIRE(event != nullptr);
        const ExpectedEntry expected = std::move(ring_.front());
        ring_.pop_front();
        REQUIRE(event->TimeStamp == expected.timeStamp);
        if (expected.sequenced) {
            // The parts of one block share its stamp, so equal stamps are in order.
            REQUIRE(event->TimeStamp >= lastTakenStamp_);
            lastTakenStamp_ = event->TimeStamp;
        }
        if (!expected.sysex) {
            REQUIRE(event->StatusByte == (expected.shortData & 0xFF));
            REQUIRE(event->FirstData == ((expected.shortData >> 8) & 0xFF));
            REQUIRE(event->SecondData == ((expected.shortData >> 16) & 0xFF));
            REQUIRE(event->SysexSize == 0);
            REQUIRE(event->SysexBytes == nullptr);
            REQUIRE(seen_.calls == calls);
            return true;
        }
        REQUIRE(event->StatusByte == 0xF0);
        REQUIRE(event->FirstData == 0 && event->SecondData == 0);
        REQUIRE(event->SysexSize == expected.bytes.size());
        if (expected.bytes.empty()) {
            REQUIRE(event->SysexBytes == nullptr);
        } else {
            REQUIRE(event->SysexBytes != nullptr);
            REQUIRE(std::memcmp(event->SysexBytes.get(), expected.bytes.data(), expected.bytes.size()) == 0);
        }
        REQUIRE(fake_->queuedHeaders() == queued + 1);  // the buffer is the driver's again
        return true;
    }

    void takeEvent()
    {
        try {
            takeOne();
        } catch (const EMidiInputError&) {
        }
    }

    void onMidiInput(TMidiInput& sender)
    {
        REQUIRE(&sender == input_.get());
        REQUIRE(inDispatch_ && opened() && !ring_.empty());
        // Entries only leave the ring during a dispatch, so a data notification
        // ahead of this one found entries too and called the handler itself.
        REQUIRE(!posted_.empty() && posted_.front() == kDataNotification);
        posted_.pop_front();
        dataPending_ = false;
        while (sender.PendingCount() > 0)
            REQUIRE(takeOne());
        REQUIRE(ring_.empty());
    }

    void onOverflow(TMidiInput& sender)
    {
        REQUIRE(&sender == input_.get());
        REQUIRE(inDispatch_ && opened());
        while (!posted_.empty() && posted_.front() == kDataNotification && ring_.empty()) {
            posted_.pop_front();  // found nothing waiting: no handler call
            dataPending_ = false;
        }
        REQUIRE(!posted_.empty() && posted_.front() == kOverflowNotification);
        posted_.pop_front();
        overflowPending_ = false;
    }

    void dispatch()
    {
        inDispatch_ = true;
        try {
            input_->NotifyWindow().dispatchPending();
        } catch (const EMidiInputError&) {
            // A handler's TakeEvent failed; the notifications after the one
            // being handled stay in the channel.
            inDispatch_ = false;
            REQUIRE(failuresArmed_);
            return;
        }
        inDispatch_ = false;
        // What is left called no handler: anything while closed, and while
        // open only data notifications that found the ring empty.
        if (opened()) {
            for (unsigned notification : posted_)
                REQUIRE(notification == kDataNotification && ring_.empty());
        }
        posted_.clear();
        dataPending_ = overflowPending_ = false;
    }

    static std::string what(const EMidiInputError& error) { return error.what(); }

    void setDeviceID()
    {
        const std::uint16_t value = in_.u8() % 5;
        const bool wasOpen = opened();
        try {
            input_->SetDeviceID(value);
        } catch (const EMidiInputError& error) {
            if (wasOpen)
                REQUIRE(what(error) == "Change to DeviceID while device was open");
            else if (value >= names_.size())
                REQUIRE(what(error) == "Invalid device ID");
            else
                REQUIRE(failuresArmed_);
            return;
        }
        REQUIRE(!wasOpen && value < names_.size());
        REQUIRE(input_->DeviceID() == value && input_->ProductName() == names_[value]);
    }

    void setProductName()
    {
        const std::uint8_t choice = in_.u8() % 5;
        const std::string value = choice < names_.size() ? names_[choice] : (choice == 3 ? "" : "Keys Z");
        const bool wasOpen = opened();
        const std::string previous = input_->ProductName();
        const auto found = std::find(names_.begin(), names_.end(), value);
        try {
            input_->SetProductName(value);
        } catch (const EMidiInputError& error) {
            if (wasOpen)
                REQUIRE(what(error) == "Change to ProductName while device was open");
            else if (!failuresArmed_ && found == names_.end())
                REQUIRE(what(error) == (value == previous ? "Invalid device ID"
                                                          : "MIDI Input Device " + value + " not installed "));
            else
                REQUIRE(failuresArmed_);
            return;
        }
        REQUIRE(!wasOpen && found != names_.end());
        REQUIRE(input_->ProductName() == value);
        REQUIRE(input_->DeviceID() == found - names_.begin());  // the first of that name
    }

    void setSysexBufferSize()
    {
        const std::uint16_t value = in_.u8() % 40;
        const bool wasOpen = opened();
        try {
            input_->SetSysexBufferSize(value);
        } catch (const EMidiInputError& error) {
            REQUIRE(wasOpen && what(error) == "Change to SysexBufferSize while device was open");
            return;
        }
        REQUIRE(!wasOpen && input_->SysexBufferSize() == value);
    }

    void setSysexBufferCount()
    {
        const std::uint16_t value = in_.u8() % 5;
        const bool wasOpen = opened();
        try {
            input_->SetSysexBufferCount(value);
        } catch (const EMidiInputError& error) {
            REQUIRE(wasOpen && what(error) == "Change to SysexBuffercount while device was open");
            return;
        }
        REQUIRE(!wasOpen && input_->SysexBufferCount() == value);
    }

    void setCapacity()
    {
        std::uint16_t value;
        switch (in_.u8() % 5) {
        case 0: value = 1 + in_.u8() % 8; break;
        case 1: value = 0; break;
        case 2: value = kMaxRingCapacity; break;
        case 3: value = kMaxRingCapacity + 1; break;
        default: value = 0xFFFF; break;
        }
        input_->SetCapacity(value);  // takes effect at the next Open
    }

    void failCall()
    {
        const char* call = kCallNames[in_.u8() % kCallNames.size()];
        const std::uint8_t codeChoice = in_.u8();
        const MMRESULT code = codeChoice < 200 ? kCodes[codeChoice % kCodes.size()] : codeChoice;
        const unsigned skip = in_.u8() % 4;
        const unsigned times = in_.u8() % 3;  // 0: every call from then on
        fake_->failCall(call, code, skip, times);
        failuresArmed_ = true;
    }

    // --- the end ---------------------------------------------------------------

    void finish()
    {
        if (!mayKeep_)
            fake_->clearFailures();
#ifndef _WIN32
        const int readEnd = input_->NotifyWindow().pollFd();
        const int writeEnd = input_->NotifyWindow().target();
#endif
        seen_.destroying = true;
        input_.reset();
        if (!seen_.releaseRefused) {
            REQUIRE(Owned() == baseline_);
        } else {
            // The driver would not let go of the device, so the component left
            // it everything it may still write into, and its channel.
            REQUIRE(mayKeep_);
            REQUIRE(LockedBlocksInUse() > baseline_);
            ++g_keptDestructions;
#ifndef _WIN32
            // Nothing can post to the channel once the driver is gone below;
            // closing its ends keeps the process within its descriptors.
            ::close(readEnd);
            ::close(writeEnd);
#endif
        }
        fake_.reset();
    }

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
    std::deque<unsigned> posted_;       // notifications in the channel, oldest first
    bool dataPending_ = false;          // the callback record's flags, as modelled
    bool overflowPending_ = false;
    std::vector<std::vector<std::uint8_t>> captured_;  // parts seen by the current sendSysex
};

void CALLBACK ObservedCallback(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                               DWORD_PTR param2)
{
    g_script->delivered(handle, message, instance, param1, param2);
}

}  // namespace

void RunMidiInputScript(const std::uint8_t* data, std::size_t size)
{
    Script script(data, size);
    struct Current {
        explicit Current(Script* script) { g_script = script; }
        ~Current() { g_script = nullptr; }
    } current(&script);
    script.run();
}
