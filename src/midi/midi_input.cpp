#include "midi_input.h"

#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>

namespace {

constexpr UINT kHeaderSize = sizeof(MIDIHDR);
constexpr UINT kErrorTextSize = 128;

// What components had to leave to drivers that would not let go of their
// devices. Kept for the rest of the process and reachable from here, so that
// leak checkers tell it apart from memory lost by mistake.
struct LeftToDrivers {
    std::mutex lock;
    std::vector<std::unique_ptr<TMyMidiHdr>> headers;
    std::vector<TEventRing*> rings;
    std::vector<TCallbackRecord*> records;
    std::vector<std::unique_ptr<NotifyChannel>> channels;
};

LeftToDrivers& KeptForDrivers()
{
    static auto* kept = new LeftToDrivers;  // never destroyed: drivers may outlive exit handlers
    return *kept;
}

}  // namespace

std::size_t LockedBlocksLeftToDrivers() noexcept
{
    LeftToDrivers& kept = KeptForDrivers();
    std::lock_guard guard(kept.lock);
    std::size_t blocks = kept.records.size();
    for (const TEventRing* ring : kept.rings)
        blocks += ring != nullptr ? 2 : 0;
    for (const auto& header : kept.headers)
        blocks += (header->HeaderPtr != nullptr) + (header->DataPtr != nullptr);
    return blocks;
}

// --- TMyMidiHdr -------------------------------------------------------------

TMyMidiHdr::TMyMidiHdr(std::uint16_t size)
{
    if (size == 0)
        return;
    // The header block is a whole MIDIHDR: on 64-bit Windows that is more than
    // 64 bytes, and the driver writes all of it.
    static_assert(sizeof(MIDIHDR) <= std::numeric_limits<std::uint16_t>::max());
    HeaderPtr = static_cast<MIDIHDR*>(LockedAlloc(sizeof(MIDIHDR), HeaderHandle));
    if (HeaderPtr == nullptr)
        throw std::bad_alloc();
    DataPtr = static_cast<char*>(LockedAlloc(size, DataHandle));
    if (DataPtr == nullptr) {
        LockedFree(HeaderHandle, HeaderPtr);
        throw std::bad_alloc();
    }
    HeaderPtr->lpData = DataPtr;
    HeaderPtr->dwBufferLength = size;
}

TMyMidiHdr::~TMyMidiHdr()
{
    LockedFree(HeaderHandle, HeaderPtr);
    LockedFree(DataHandle, DataPtr);
}

// --- construction -----------------------------------------------------------

TMidiInput::TMidiInput() : TMidiInput(CreatePlatformDriver()) {}

TMidiInput::TMidiInput(std::unique_ptr<MidiInDriver> driver) : driver_(std::move(driver))
{
    state_ = isCreating;
    sysexOnly_ = false;
    const UINT count = driver_->midiInGetNumDevs();
    if (count > std::numeric_limits<std::uint16_t>::max())
        throw std::range_error("Range check error");
    deviceCount_ = static_cast<std::uint16_t>(count);
    if (deviceCount_ > 0) {
        // A driver that can't describe device 0 must not make the component
        // (and with it the application's window) impossible to create: the
        // component stays without a name and with Error set, and every later
        // selection reports the driver's error as usual.
        try {
            SetDeviceID(0);
        } catch (const EMidiInputError&) {
        }
    }
    capacity_ = 1024;
    sysexBufferSize_ = 4096;
    sysexBufferCount_ = 16;
    notifyWindow_ = std::make_unique<NotifyChannel>([this](unsigned message) { return NotifyProc(message); });
    state_ = isClosed;
}

TMidiInput::~TMidiInput()
{
    if (deviceHandle_ != nullptr) {
        state_ = isClosed;
        if (!ReleaseDevice())
            LeaveDeviceToDriver();
    }
    if (deviceLeft_) {
        // A device left to its driver may still post to the channel, whose
        // descriptor could otherwise be reused by anything: it stays for the
        // rest of the process, no longer calling into this object.
        notifyWindow_->Silence();
        try {
            LeftToDrivers& kept = KeptForDrivers();
            std::lock_guard guard(kept.lock);
            kept.channels.push_back(std::move(notifyWindow_));
        } catch (const std::bad_alloc&) {
            (void)notifyWindow_.release();  // kept all the same, only no longer reachable
        }
    }
    FreeCallbackRecord();
}

// --- properties -------------------------------------------------------------

void TMidiInput::SetDeviceID(std::uint16_t value)
{
    if (state_ == isOpen)
        throw EMidiInputError("Change to DeviceID while device was open");
    if (value >= driver_->midiInGetNumDevs())
        throw EMidiInputError("Invalid device ID");
    deviceID_ = value;
    MidiInCaps caps;
    Check(driver_->midiInGetDevCaps(value, caps));
    Select(value, caps);
}

namespace {

std::string NameOf(const MidiInCaps& caps)
{
    return caps.szPname.substr(0, caps.szPname.find('\0'));
}

}  // namespace

void TMidiInput::Select(std::uint16_t device, const MidiInCaps& caps)
{
    deviceID_ = device;
    productName_ = NameOf(caps);
    driverVersion_ = caps.vDriverVersion;
    manufacturerID_ = caps.wMid;
    productID_ = caps.wPid;
}

void TMidiInput::ReadDeviceNames(std::vector<std::string>& names)
{
    names.clear();
    const UINT count = driver_->midiInGetNumDevs();
    if (count > std::numeric_limits<std::uint16_t>::max())
        throw std::range_error("Range check error");
    deviceCount_ = static_cast<std::uint16_t>(count);
    for (UINT device = 0; device < count; ++device) {
        MidiInCaps caps;
        Check(driver_->midiInGetDevCaps(device, caps));
        names.push_back(NameOf(caps));
    }
}

void TMidiInput::SelectListed(std::uint16_t index, const std::string& name)
{
    if (state_ == isOpen)
        throw EMidiInputError("Change to DeviceID while device was open");
    // Read from the list the user picked from: no count in between, so that
    // a driver that keeps its list per count describes the same entry.
    MidiInCaps caps;
    const MMRESULT result = driver_->midiInGetDevCaps(index, caps);
    error_ = static_cast<std::uint16_t>(result);
    if (result == MMSYSERR_NOERROR && NameOf(caps) == name) {
        Select(index, caps);
        return;
    }
    if (result != MMSYSERR_NOERROR && result != MMSYSERR_BADDEVICEID)
        throw EMidiInputError(ErrorText(error_));
    // The driver numbers the devices it has now: the name decides, as the
    // user read it.
    const UINT count = driver_->midiInGetNumDevs();
    for (UINT device = 0; device < count && device <= std::numeric_limits<std::uint16_t>::max(); ++device) {
        Check(driver_->midiInGetDevCaps(device, caps));
        if (NameOf(caps) == name) {
            Select(static_cast<std::uint16_t>(device), caps);
            return;
        }
    }
    throw EMidiInputError("MIDI Input Device " + name + " not installed ");
}

void TMidiInput::SetProductName(const std::string& value)
{
    if (state_ == isOpen)
        throw EMidiInputError("Change to ProductName while device was open");
    if (loading_)
        return;
    const UINT count = driver_->midiInGetNumDevs();
    UINT device = 0;
    for (; device < count; ++device) {
        MidiInCaps caps;
        Check(driver_->midiInGetDevCaps(device, caps));
        if (caps.szPname.substr(0, caps.szPname.find('\0')) == value) {
            productName_ = value;
            break;
        }
    }
    if (productName_ != value)
        throw EMidiInputError("MIDI Input Device " + value + " not installed ");
    // When the name was already ours and no device has it any more, device is
    // now the device count and the DeviceID setter says so.
    SetDeviceID(static_cast<std::uint16_t>(device));
}

void TMidiInput::SetSysexBufferSize(std::uint16_t value)
{
    if (state_ == isOpen)
        throw EMidiInputError("Change to SysexBufferSize while device was open");
    sysexBufferSize_ = value;
}

void TMidiInput::SetSysexBufferCount(std::uint16_t value)
{
    if (state_ == isOpen)
        throw EMidiInputError("Change to SysexBuffercount while device was open");
    sysexBufferCount_ = value;
}

void TMidiInput::SetSysexOnly(bool value) noexcept
{
    sysexOnly_ = value;
    if (callbackRecord_ != nullptr)
        callbackRecord_->SysexOnly.store(value, std::memory_order_relaxed);
}

// --- open and close ---------------------------------------------------------

void TMidiInput::Open()
{
    // Opening an open device would hand the driver a second registration and,
    // when refused, release the ring under the running callback.
    if (state_ == isOpen)
        return;
    // A device whose Close failed half-way is still the driver's: it must be
    // let go before its memory may be reused or released. One more attempt;
    // when the driver still refuses (a device that was unplugged, say), the
    // device and everything it may write into are left to the driver, as the
    // destructor does, and the selected device is opened with memory of its
    // own. Otherwise one refusal would keep every device from opening.
    if (deviceHandle_ != nullptr && !ReleaseDevice())
        LeaveDeviceToDriver();
    try {
        if (eventRing_ == nullptr) {
            eventRing_ = RingCreate(capacity_);
            if (eventRing_ == nullptr)
                throw std::bad_alloc();
        }
        if (callbackRecord_ == nullptr) {
            TGlobalHandle handle;
            void* block = LockedAlloc(sizeof(TCallbackRecord), handle);
            if (block == nullptr)
                throw std::bad_alloc();
            callbackRecord_ = new (block) TCallbackRecord{};
            callbackRecord_->RecordHandle = handle;
        }
        callbackRecord_->Ring = eventRing_;
        callbackRecord_->NotifyWindow = notifyWindow_->Target();
        callbackRecord_->SysexOnly.store(sysexOnly_, std::memory_order_relaxed);
        // Nothing calls back with the record until midiInOpen hands it over.
        callbackRecord_->DataPending.store(false, std::memory_order_relaxed);
        callbackRecord_->OverflowPending.store(false, std::memory_order_relaxed);
        callbackRecord_->Loss.store(0, std::memory_order_relaxed);
        callbackRecord_->LossOpen = false;
        callbackRecord_->RefusedHeaders.store(nullptr, std::memory_order_relaxed);
        goneReported_ = false;
        bufferRefusal_ = MMSYSERR_NOERROR;

        HMIDIIN handle = nullptr;
        const MMRESULT result =
            driver_->midiInOpen(&handle, deviceID_, MidiInCallback,
                                reinterpret_cast<DWORD_PTR>(callbackRecord_), CALLBACK_FUNCTION);
        if (result == MMSYSERR_NOERROR)
            deviceHandle_ = handle;
        Check(result);
        CreateSysexBuffers();
        AddSysexBuffers();
        state_ = isOpen;
    } catch (const std::exception&) {
        // Open reports failure only through State and Error. The device, when
        // it was opened, is let go before the memory it writes into is freed;
        // if the driver won't let go, nothing of it is freed (Close's rule).
        const std::uint16_t failure = error_;
        if (deviceHandle_ == nullptr || ReleaseDevice()) {
            sysexHeaders_.clear();
            RingDestroy(eventRing_);
            eventRing_ = nullptr;
            FreeCallbackRecord();
        }
        error_ = failure;
    }
}

void TMidiInput::Close()
{
    if (state_ != isOpen)
        return;
    state_ = isClosed;  // pending notifications are ignored from here on
    if (!ReleaseDevice())
        throw EMidiInputError(ErrorText(error_));
}

bool TMidiInput::ReleaseDevice() noexcept
{
    MMRESULT result = driver_->midiInReset(deviceHandle_);
    error_ = static_cast<std::uint16_t>(result);
    if (result != MMSYSERR_NOERROR)
        return false;
    // The driver holds no buffer now; those the ring refused are ours, and
    // are unprepared below with the rest.
    if (callbackRecord_ != nullptr)
        TakeRefusedHeaders(*callbackRecord_);
    try {
        FreeSysexBuffers();
    } catch (const EMidiInputError&) {
        return false;
    }
    result = driver_->midiInClose(deviceHandle_);
    error_ = static_cast<std::uint16_t>(result);
    if (result != MMSYSERR_NOERROR)
        return false;
    deviceHandle_ = nullptr;
    RingDestroy(eventRing_);
    eventRing_ = nullptr;
    return true;
}

void TMidiInput::LeaveDeviceToDriver() noexcept
{
    deviceLeft_ = true;
    try {
        LeftToDrivers& kept = KeptForDrivers();
        std::lock_guard guard(kept.lock);
        kept.headers.reserve(kept.headers.size() + sysexHeaders_.size());
        kept.rings.reserve(kept.rings.size() + 1);
        kept.records.reserve(kept.records.size() + 1);
        for (auto& header : sysexHeaders_)
            kept.headers.push_back(std::move(header));
        kept.rings.push_back(eventRing_);
        kept.records.push_back(callbackRecord_);
    } catch (const std::exception&) {
        // Kept all the same, only no longer reachable.
        for (auto& header : sysexHeaders_)
            (void)header.release();
    }
    sysexHeaders_.clear();
    deviceHandle_ = nullptr;
    eventRing_ = nullptr;
    callbackRecord_ = nullptr;
}

void TMidiInput::FreeCallbackRecord() noexcept
{
    if (callbackRecord_ == nullptr)
        return;
    const TGlobalHandle handle = callbackRecord_->RecordHandle;
    callbackRecord_->~TCallbackRecord();
    LockedFree(handle, callbackRecord_);
    callbackRecord_ = nullptr;
}

void TMidiInput::CreateSysexBuffers()
{
    if (sysexBufferCount_ == 0 || sysexBufferSize_ == 0 || deviceHandle_ == nullptr)
        return;
    sysexHeaders_.clear();
    for (std::uint16_t i = 0; i < sysexBufferCount_; ++i) {
        auto header = std::make_unique<TMyMidiHdr>(sysexBufferSize_);
        Check(driver_->midiInPrepareHeader(deviceHandle_, header->HeaderPtr, kHeaderSize));
        sysexHeaders_.push_back(std::move(header));
    }
}

void TMidiInput::AddSysexBuffers()
{
    for (const auto& header : sysexHeaders_)
        Check(driver_->midiInAddBuffer(deviceHandle_, header->HeaderPtr, kHeaderSize));
}

void TMidiInput::FreeSysexBuffers()
{
    // Front to back, each destroyed as soon as the driver has let go of it, so
    // that a refusal leaves exactly the buffers still prepared in the list.
    while (!sysexHeaders_.empty()) {
        Check(driver_->midiInUnprepareHeader(deviceHandle_, sysexHeaders_.front()->HeaderPtr,
                                             kHeaderSize));
        sysexHeaders_.erase(sysexHeaders_.begin());
    }
}

// --- running ----------------------------------------------------------------

void TMidiInput::Start()
{
    if (state_ == isOpen)
        Check(driver_->midiInStart(deviceHandle_));
}

void TMidiInput::Stop()
{
    if (state_ == isOpen)
        Check(driver_->midiInStop(deviceHandle_));
}

std::uint16_t TMidiInput::PendingCount() const noexcept
{
    if (state_ != isOpen || eventRing_ == nullptr)
        return 0;
    const std::uint16_t entries = RingPending(eventRing_);
    // A refused buffer's error not raised yet waits too: the next take
    // raises it.
    if (bufferRefusal_ != MMSYSERR_NOERROR)
        return entries < std::numeric_limits<std::uint16_t>::max() ? entries + 1 : entries;
    // A report the callback could not place yet (no entry came after the
    // loss) waits once everything before it is taken.
    if (entries == 0 && callbackRecord_ != nullptr && LossWaiting(*callbackRecord_, RingTakeCount(eventRing_)))
        return 1;
    return entries;
}

void TMidiInput::RaiseBufferRefusal()
{
    error_ = static_cast<std::uint16_t>(bufferRefusal_);
    // Made before the refusal is let go: without memory for its text, it is
    // still there for the next take.
    EMidiInputError refusal(ErrorText(error_));
    bufferRefusal_ = MMSYSERR_NOERROR;
    throw refusal;
}

std::unique_ptr<TMyMidiEvent> TMidiInput::TakeEvent()
{
    if (state_ != isOpen || eventRing_ == nullptr)
        return nullptr;
    // Raised after the event whose buffer the driver refused was delivered,
    // before anything else is taken.
    if (bufferRefusal_ != MMSYSERR_NOERROR)
        RaiseBufferRefusal();
    // Made before anything is claimed: a report is gone from the record or
    // the ring once claimed, and a device's going away is said only once, so
    // a failure to allocate after the claim would lose it for good.
    auto event = std::make_unique<TMyMidiEvent>();
    for (;;) {
        MessageLoss loss;
        TEventEntry entry;
        if (callbackRecord_ != nullptr && TakeLoss(*callbackRecord_, RingTakeCount(eventRing_), loss)) {
            // Taken from the record: nothing stored after the loss yet.
        } else if (!RingPeek(eventRing_, entry)) {
            return nullptr;
        } else if (IsLossEntry(entry)) {
            loss = DecodeLossEntry(entry);
            RingRemove(eventRing_);
        } else {
            TakeRingEvent(entry, *event);
            return event;
        }
        // A device goes away once: a driver that says so again adds nothing.
        if (loss.deviceGone) {
            loss.deviceGone = !goneReported_;
            goneReported_ = true;
        }
        if (loss.Any()) {
            event->Loss = loss;
            return event;
        }
    }
}

void TMidiInput::TakeRingEvent(const TEventEntry& entry, TMyMidiEvent& event)
{
    event.TimeStamp = entry.TimeStamp;
    if (entry.LongHeader == nullptr) {
        event.StatusByte = static_cast<std::uint8_t>(entry.ShortData);
        event.FirstData = static_cast<std::uint8_t>(entry.ShortData >> 8);
        event.SecondData = static_cast<std::uint8_t>(entry.ShortData >> 16);
    } else {
        MIDIHDR* header = entry.LongHeader;
        event.StatusByte = 0xF0;
        // A driver that reports more than the buffer holds must not make us
        // read past it: at most the buffer's length is copied.
        DWORD recorded = header->dwBytesRecorded;
        if (recorded > header->dwBufferLength)
            recorded = header->dwBufferLength;
        if (recorded > std::numeric_limits<std::uint16_t>::max())
            throw std::range_error("Range check error");
        if (recorded != 0) {
            event.SysexBytes = std::make_unique<std::uint8_t[]>(recorded);
            std::memcpy(event.SysexBytes.get(), header->lpData, recorded);
        }
        event.SysexSize = static_cast<std::uint16_t>(recorded);
        MMRESULT result = driver_->midiInPrepareHeader(deviceHandle_, header, kHeaderSize);
        error_ = static_cast<std::uint16_t>(result);
        if (result == MMSYSERR_NOERROR) {
            result = driver_->midiInAddBuffer(deviceHandle_, header, kHeaderSize);
            error_ = static_cast<std::uint16_t>(result);
        }
        // The bytes are ours already: the event is delivered all the same,
        // and the refusal is raised by the next take (or by Poll once the
        // handler has returned). The buffer stays with us, unqueued: the
        // device has one fewer until the next Open.
        if (result != MMSYSERR_NOERROR)
            bufferRefusal_ = result;
    }
    RingRemove(eventRing_);
}

void TMidiInput::RequeueRefusedHeaders()
{
    if (state_ != isOpen || callbackRecord_ == nullptr)
        return;
    // Most recent first: turned around in place, through the same links, to
    // go back in the order they were refused, which is the order the driver
    // filled them. Nothing is allocated: a failure here would keep every
    // buffer taken from the stack out of the driver's rotation.
    MIDIHDR* refused = TakeRefusedHeaders(*callbackRecord_);
    MIDIHDR* oldest = nullptr;
    while (refused != nullptr) {
        MIDIHDR* const next = reinterpret_cast<MIDIHDR*>(refused->dwUser);
        refused->dwUser = reinterpret_cast<DWORD_PTR>(oldest);
        oldest = refused;
        refused = next;
    }
    MMRESULT failure = MMSYSERR_NOERROR;
    while (oldest != nullptr) {
        MIDIHDR* const header = oldest;
        oldest = reinterpret_cast<MIDIHDR*>(header->dwUser);
        header->dwUser = 0;
        MMRESULT result = driver_->midiInPrepareHeader(deviceHandle_, header, kHeaderSize);
        if (result == MMSYSERR_NOERROR)
            result = driver_->midiInAddBuffer(deviceHandle_, header, kHeaderSize);
        // One the driver won't take stays with us, as in TakeEvent; the rest
        // are still given back.
        if (result != MMSYSERR_NOERROR && failure == MMSYSERR_NOERROR)
            failure = result;
    }
    Check(failure);
}

bool TMidiInput::NotifyProc(unsigned message)
{
    if (message == kDataNotification) {
        if (callbackRecord_ != nullptr)
            TakeDataNotification(*callbackRecord_);
    } else if (message == kOverflowNotification) {
        if (callbackRecord_ != nullptr)
            TakeOverflowNotification(*callbackRecord_);
        if (OnOverflow && state_ == isOpen)
            OnOverflow(*this);
    } else {
        return false;
    }
    Poll();
    return true;
}

void TMidiInput::Poll()
{
    // A buffer the driver won't take back must not hold up what waits: its
    // error is raised after the handler has run.
    std::exception_ptr refusal;
    try {
        RequeueRefusedHeaders();
    } catch (const EMidiInputError&) {
        refusal = std::current_exception();
    }
    if (OnMidiInput && state_ == isOpen && PendingCount() > 0)
        OnMidiInput(*this);
    if (refusal)
        std::rethrow_exception(refusal);
    // A handler that stopped taking after the event whose buffer was refused
    // (or no handler) has not heard of the refusal yet.
    if (state_ == isOpen && bufferRefusal_ != MMSYSERR_NOERROR)
        RaiseBufferRefusal();
}

// --- errors -----------------------------------------------------------------

std::string TMidiInput::ErrorText(std::uint16_t code)
{
    char text[kErrorTextSize] = {};
    if (driver_->midiInGetErrorText(code, text, kErrorTextSize) == MMSYSERR_NOERROR) {
        text[kErrorTextSize - 1] = '\0';
        return text;
    }
    return "Specified error number is out of range";
}

void TMidiInput::Check(MMRESULT result)
{
    error_ = static_cast<std::uint16_t>(result);
    if (result != MMSYSERR_NOERROR)
        throw EMidiInputError(ErrorText(error_));
}
