/*
 * Plays a MIDI input device in memory: a script sets the devices, failures and held ports, sends
 * messages, and reads back a log of the calls the component made. Driver calls pass through
 * Record, which logs them and may turn them into an injected failure before their real work
 * starts. Sent messages go through OnDriverThread and Deliver to the callback stored by
 * midiInOpen. Two locks guard this: mutex_ for the state and deliveryMutex_ for a delivery in
 * progress; where both are needed, deliveryMutex_ is taken first.
 */
#include "fake_driver.h"

#include "platform/input_header.h"
#include "platform/mm_error_text.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

std::string Hex(DWORD value)
{
    // Room for the longest result: "0x", eight digits and the closing zero make 11 characters; 255
    // gives "0xFF".
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

FakeMidiInDriver::FakeMidiInDriver(std::vector<FakeDevice> devices) : devices_(std::move(devices)) {}

FakeMidiInDriver::~FakeMidiInDriver()
{
    // Whatever the component left open is silenced here: a destroyed driver
    // calls nobody back.
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(mutex_);
    // Deliver gives up once this is false, so a delivery that was waiting for the lock reaches no
    // callback.
    open_ = false;
}

// --- scripting ----------------------------------------------------------------

void FakeMidiInDriver::SetDevices(std::vector<FakeDevice> devices)
{
    // An open device stays open, and held devices are kept by index, so a held 1 then means the
    // second entry of the new list.
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

// Makes later calls of that name return code: skip more succeed, then times of them fail, or all
// from there on when times is 0. After 3 calls, skip 1 and times 2 store a threshold of 4, so
// calls 5 and 6 fail.
void FakeMidiInDriver::FailCall(const std::string& call, MMRESULT code, unsigned skip, unsigned times)
{
    std::lock_guard lock(mutex_);
    // skip counts from now on, so the rule is relative to the calls made so far.
    failures_[call].push_back({code, callCounts_[call] + skip, times});
}

void FakeMidiInDriver::ClearFailures()
{
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void FakeMidiInDriver::HoldDevice(UINT device)
{
    std::lock_guard lock(mutex_);
    heldDevices_.push_back(device);
}

std::vector<std::string> FakeMidiInDriver::Calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeMidiInDriver::ClearCalls()
{
    std::lock_guard lock(mutex_);
    // Only the log goes. callCounts_ stays, because the thresholds in failures_ are measured
    // against it.
    calls_.clear();
}

std::size_t FakeMidiInDriver::CallCount(const std::string& call) const
{
    std::lock_guard lock(mutex_);
    const auto found = callCounts_.find(call);
    // Calls that were made to fail are counted too, since Record counts before it looks for a
    // failure.
    return found == callCounts_.end() ? 0 : found->second;
}

std::size_t FakeMidiInDriver::QueuedHeaders() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool FakeMidiInDriver::IsOpen() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

bool FakeMidiInDriver::IsStarted() const
{
    std::lock_guard lock(mutex_);
    return open_ && started_;
}

// Takes mutex_ itself, so callers lock only after it has returned.
MMRESULT FakeMidiInDriver::Record(const std::string& call, const std::string& arguments)
{
    std::lock_guard lock(mutex_);
    calls_.push_back(arguments.empty() ? call : call + " " + arguments);
    const unsigned made = ++callCounts_[call];
    auto found = failures_.find(call);
    if (found == failures_.end())
        return MMSYSERR_NOERROR;
    // Rules are tried in the order they were added, and the first one whose range covers this call
    // decides.
    for (const Failure& failure : found->second) {
        // failure.skip holds the count of calls after which failing starts.
        if (made > failure.skip && (failure.times == 0 || made <= failure.skip + failure.times))
            return failure.code;
    }
    return MMSYSERR_NOERROR;
}

std::string FakeMidiInDriver::HeaderArguments(const MIDIHDR* header, UINT headerSize)
{
    std::lock_guard lock(mutex_);
    // Headers are numbered by address in the order first seen, and emplace leaves a known one
    // alone, so the same header reads as "h0" in every logged call.
    const auto [entry, added] = headerNames_.emplace(header, static_cast<unsigned>(headerNames_.size()));
    // Appended rather than "h" + ...: GCC 12 at -O3 misreads the latter as an
    // overlapping copy (-Wrestrict) and the release build stops on it.
    std::string arguments = std::to_string(entry->second);
    arguments.insert(arguments.begin(), 'h');
    arguments += ' ';
    arguments += std::to_string(headerSize);
    return arguments;
}

// Caller holds mutex_.
MMRESULT FakeMidiInDriver::CheckHandle(HMIDIIN handle) const
{
    return open_ && handle == handle_ ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

// --- delivery -------------------------------------------------------------------

void FakeMidiInDriver::OnDriverThread(const std::function<void()>& work)
{
    std::thread driverThread(work);
    driverThread.join();
}

void FakeMidiInDriver::Deliver(UINT message, DWORD_PTR param1, DWORD_PTR param2)
{
    // Caller holds deliveryMutex_, so midiInClose waits for this call to end.
    MidiInProc callback;
    DWORD_PTR instance;
    HMIDIIN handle;
    {
        std::lock_guard lock(mutex_);
        if (!open_)
            return;
        // Copied out so that the callback runs with mutex_ free and can call midiInAddBuffer. It
        // must not call midiInReset or midiInClose, which would wait for the delivery it is part
        // of.
        callback = callback_;
        instance = instance_;
        handle = handle_;
    }
    callback(handle, message, instance, param1, param2);
}

bool FakeMidiInDriver::SendShort(DWORD packed, DWORD timeStamp)
{
    if (!IsStarted())
        return false;
    OnDriverThread([&] {
        std::lock_guard delivery(deliveryMutex_);
        Deliver(MIM_DATA, packed, timeStamp);
    });
    return true;
}

bool FakeMidiInDriver::SendShorts(const std::vector<DWORD>& packed)
{
    if (!IsStarted())
        return false;
    OnDriverThread([&] {
        // Held across the whole batch, so no other delivery or close comes between the messages;
        // three of them carry time stamps 0, 1 and 2.
        std::lock_guard delivery(deliveryMutex_);
        DWORD timeStamp = 0;
        for (DWORD message : packed)
            Deliver(MIM_DATA, message, timeStamp++);
    });
    return true;
}

// Spreads the bytes over queued headers and returns how many headers were handed over. If the
// headers take 4, 4 and 2 of 10 bytes, the result is 3; with only two queued and none added
// meanwhile, it is 2.
std::size_t FakeMidiInDriver::SendSysex(const std::vector<std::uint8_t>& bytes, DWORD timeStamp,
                                        UINT message)
{
    if (!IsStarted())
        return 0;
    std::size_t used = 0;
    OnDriverThread([&] {
        std::lock_guard delivery(deliveryMutex_);
        std::size_t offset = 0;
        // The body runs before the test, so an empty block still uses up one header.
        do {
            MIDIHDR* header;
            {
                std::lock_guard lock(mutex_);
                if (!open_ || queue_.empty())
                    return;  // the rest of the block finds no buffer: dropped
                header = queue_.front();
                // Taken off the queue before the callback sees it, so the callback can queue the
                // same header again for the next piece.
                queue_.pop_front();
                offset += FillInputHeader(header, bytes.data() + offset, bytes.size() - offset);
            }
            ++used;
            Deliver(message, reinterpret_cast<DWORD_PTR>(header), timeStamp);
        } while (offset < bytes.size());
    });
    return used;
}

bool FakeMidiInDriver::SendRaw(UINT message, DWORD_PTR param1, DWORD_PTR param2)
{
    if (!IsStarted())
        return false;
    OnDriverThread([&] {
        std::lock_guard delivery(deliveryMutex_);
        Deliver(message, param1, param2);
    });
    return true;
}

// --- the driver interface -------------------------------------------------------

// The calls on an open device: logged (an injected failure is the result),
// then, holding the lock, the handle checked before body runs.
template <typename Body>
MMRESULT FakeMidiInDriver::OnDevice(const std::string& call, const std::string& arguments, HMIDIIN handle,
                                    Body body)
{
    if (MMRESULT failure = Record(call, arguments))
        return failure;
    // Held while body runs, so body must not call anything that locks mutex_.
    std::lock_guard lock(mutex_);
    if (MMRESULT bad = CheckHandle(handle))
        return bad;
    return body();
}

UINT FakeMidiInDriver::midiInGetNumDevs()
{
    // The result is ignored: this call returns a count, not a code, so an injected failure is only
    // logged.
    Record("midiInGetNumDevs", "");
    std::lock_guard lock(mutex_);
    return static_cast<UINT>(devices_.size());
}

MMRESULT FakeMidiInDriver::midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps)
{
    if (MMRESULT failure = Record("midiInGetDevCaps", std::to_string(deviceId)))
        return failure;
    std::lock_guard lock(mutex_);
    if (deviceId >= devices_.size())
        return MMSYSERR_BADDEVICEID;
    const FakeDevice& device = devices_[deviceId];
    caps.szPname = device.name;
    caps.wMid = device.manufacturerId;
    caps.wPid = device.productId;
    caps.vDriverVersion = device.driverVersion;
    return MMSYSERR_NOERROR;
}

MMRESULT FakeMidiInDriver::midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback,
                                      DWORD_PTR instance, DWORD flags)
{
    if (MMRESULT failure = Record("midiInOpen", std::to_string(deviceId) + " " + Hex(flags)))
        return failure;
    std::lock_guard lock(mutex_);
    if (handle == nullptr || callback == nullptr || flags != CALLBACK_FUNCTION)
        return MMSYSERR_INVALPARAM;
    if (deviceId >= devices_.size())
        return MMSYSERR_BADDEVICEID;
    // One device at a time: while any is open, opening another is refused as well.
    if (open_ || std::find(heldDevices_.begin(), heldDevices_.end(), deviceId) != heldDevices_.end())
        return MMSYSERR_ALLOCATED;
    // Each open gets a new number, so a handle kept from an earlier open no longer passes
    // CheckHandle.
    static std::uintptr_t nextHandle = 0x1000;
    handle_ = reinterpret_cast<HMIDIIN>(nextHandle++);
    *handle = handle_;
    open_ = true;
    started_ = false;
    openDevice_ = deviceId;
    callback_ = callback;
    instance_ = instance;
    return MMSYSERR_NOERROR;
}

MMRESULT FakeMidiInDriver::midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return OnDevice("midiInPrepareHeader", HeaderArguments(header, headerSize), handle,
                    [&] { return PrepareInputHeader(header, headerSize); });
}

MMRESULT FakeMidiInDriver::midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return OnDevice("midiInUnprepareHeader", HeaderArguments(header, headerSize), handle,
                    [&] { return UnprepareInputHeader(header, headerSize); });
}

MMRESULT FakeMidiInDriver::midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return OnDevice("midiInAddBuffer", HeaderArguments(header, headerSize), handle, [&]() -> MMRESULT {
        if (MMRESULT refused = QueueInputHeader(header, headerSize))
            return refused;
        // Only the pointer is kept; the header must stay alive until a callback returns it.
        queue_.push_back(header);
        return MMSYSERR_NOERROR;
    });
}

MMRESULT FakeMidiInDriver::midiInStart(HMIDIIN handle)
{
    return OnDevice("midiInStart", "", handle, [&]() -> MMRESULT {
        started_ = true;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT FakeMidiInDriver::midiInStop(HMIDIIN handle)
{
    return OnDevice("midiInStop", "", handle, [&]() -> MMRESULT {
        // Queued headers stay queued, and a later midiInStart goes on with them.
        started_ = false;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT FakeMidiInDriver::midiInReset(HMIDIIN handle)
{
    if (MMRESULT failure = Record("midiInReset", ""))
        return failure;
    std::deque<MIDIHDR*> returned;
    {
        std::lock_guard lock(mutex_);
        if (MMRESULT bad = CheckHandle(handle))
            return bad;
        started_ = false;
        // Emptying the queue first means a header the callback adds again waits in the new queue
        // instead of being returned twice in this round.
        returned.swap(queue_);
        for (MIDIHDR* header : returned)
            FillInputHeader(header, nullptr, 0);
    }
    // mutex_ is released by now, as Deliver needs it. Deliver checks open_ but not started_, so
    // these headers arrive although input has just stopped.
    OnDriverThread([&] {
        std::lock_guard delivery(deliveryMutex_);
        for (MIDIHDR* header : returned)
            Deliver(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header), 0);
    });
    return MMSYSERR_NOERROR;
}

MMRESULT FakeMidiInDriver::midiInClose(HMIDIIN handle)
{
    if (MMRESULT failure = Record("midiInClose", ""))
        return failure;
    std::lock_guard delivery(deliveryMutex_);  // waits for a callback in flight
    std::lock_guard lock(mutex_);
    if (MMRESULT bad = CheckHandle(handle))
        return bad;
    // The device stays open in this case; midiInReset has to hand the headers back before a close
    // succeeds.
    if (!queue_.empty())
        return MIDIERR_STILLPLAYING;
    open_ = false;
    started_ = false;
    handle_ = nullptr;
    return MMSYSERR_NOERROR;
}

MMRESULT FakeMidiInDriver::midiInGetErrorText(MMRESULT code, char* text, UINT textSize)
{
    if (MMRESULT failure = Record("midiInGetErrorText", std::to_string(code)))
        return failure;
    return CopyMidiErrorText(code, text, textSize);
}
