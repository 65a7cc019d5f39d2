#include "midi_input.h"

#include <cstring>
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
    State_ = isCreating;
    SysexOnly_ = false;
    const UINT count = driver_->midiInGetNumDevs();
    if (count > std::numeric_limits<std::uint16_t>::max())
        throw std::range_error("Range check error");
    DeviceCount_ = static_cast<std::uint16_t>(count);
    if (DeviceCount_ > 0) {
        // A driver that can't describe device 0 must not make the component
        // (and with it the application's window) impossible to create: the
        // component stays without a name and with Error set, and every later
        // selection reports the driver's error as usual.
        try {
            SetDeviceID(0);
        } catch (const EMidiInputError&) {
        }
    }
    Capacity_ = 1024;
    SysexBufferSize_ = 4096;
    SysexBufferCount_ = 16;
    NotifyWindow_ = std::make_unique<NotifyChannel>([this](unsigned message) { return NotifyProc(message); });
    State_ = isClosed;
}

TMidiInput::~TMidiInput()
{
    if (DeviceHandle_ != nullptr) {
        State_ = isClosed;
        if (!ReleaseDevice())
            LeaveDeviceToDriver();
    }
    if (deviceLeft_) {
        // A device left to its driver may still post to the channel, whose
        // descriptor could otherwise be reused by anything: it stays for the
        // rest of the process, no longer calling into this object.
        NotifyWindow_->silence();
        try {
            LeftToDrivers& kept = KeptForDrivers();
            std::lock_guard guard(kept.lock);
            kept.channels.push_back(std::move(NotifyWindow_));
        } catch (const std::bad_alloc&) {
            (void)NotifyWindow_.release();  // kept all the same, only no longer reachable
        }
    }
    FreeCallbackRecord();
}

// --- properties -------------------------------------------------------------

void TMidiInput::SetDeviceID(std::uint16_t value)
{
    if (State_ == isOpen)
        throw EMidiInputError("Change to DeviceID while device was open");
    if (value >= driver_->midiInGetNumDevs())
        throw EMidiInputError("Invalid device ID");
    DeviceID_ = value;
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
    DeviceID_ = device;
    ProductName_ = NameOf(caps);
    DriverVersion_ = caps.vDriverVersion;
    ManufacturerID_ = caps.wMid;
    ProductID_ = caps.wPid;
}

void TMidiInput::ReadDeviceNames(std::vector<std::string>& names)
{
    names.clear();
    const UINT count = driver_->midiInGetNumDevs();
    if (count > std::numeric_limits<std::uint16_t>::max())
        throw std::range_error("Range check error");
    DeviceCount_ = static_cast<std::uint16_t>(count);
    for (UINT device = 0; device < count; ++device) {
        MidiInCaps caps;
        Check(driver_->midiInGetDevCaps(device, caps));
        names.push_back(NameOf(caps));
    }
}

void TMidiInput::SelectListed(std::uint16_t index, const std::string& name)
{
    if (State_ == isOpen)
        throw EMidiInputError("Change to DeviceID while device was open");
    // Read from the list the user picked from: no count in between, so that
    // a driver that keeps its list per count describes the same entry.
    MidiInCaps caps;
    const MMRESULT result = driver_->midiInGetDevCaps(index, caps);
    Error_ = static_cast<std::uint16_t>(result);
    if (result == MMSYSERR_NOERROR && NameOf(caps) == name) {
        Select(index, caps);
        return;
    }
    if (result != MMSYSERR_NOERROR && result != MMSYSERR_BADDEVICEID)
        throw EMidiInputError(ErrorText(Error_));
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
    if (State_ == isOpen)
        throw EMidiInputError("Change to ProductName while device was open");
    if (loading_)
        return;
    const UINT count = driver_->midiInGetNumDevs();
    UINT device = 0;
    for (; device < count; ++device) {
        MidiInCaps caps;
        Check(driver_->midiInGetDevCaps(device, caps));
        if (caps.szPname.substr(0, caps.szPname.find('\0')) == value) {
            ProductName_ = value;
            break;
        }
    }
    if (ProductName_ != value)
        throw EMidiInputError("MIDI Input Device " + value + " not installed ");
    // When the name was already ours and no device has it any more, device is
    // now the device count and the DeviceID setter says so.
    SetDeviceID(static_cast<std::uint16_t>(device));
}

void TMidiInput::SetSysexBufferSize(std::uint16_t value)
{
    if (State_ == isOpen)
        throw EMidiInputError("Change to SysexBufferSize while device was open");
    SysexBufferSize_ = value;
}

void TMidiInput::SetSysexBufferCount(std::uint16_t value)
{
    if (State_ == isOpen)
        throw EMidiInputError("Change to SysexBuffercount while device was open");
    SysexBufferCount_ = value;
}

void TMidiInput::SetSysexOnly(bool value) noexcept
{
    SysexOnly_ = value;
    if (CallbackRecord_ != nullptr)
        CallbackRecord_->SysexOnly.store(value, std::memory_order_relaxed);
}

// --- open and close ---------------------------------------------------------

void TMidiInput::Open()
{
    // Opening an open device would hand the driver a second registration and,
    // when refused, release the ring under the running callback.
    if (State_ == isOpen)
        return;
    // A device whose Close failed half-way is still the driver's: it must be
    // let go before its memory may be reused or released. One more attempt;
    // when the driver still refuses (a device that was unplugged, say), the
    // device and everything it may write into are left to the driver, as the
    // destructor does, and the selected device is opened with memory of its
    // own. Otherwise one refusal would keep every device from opening.
    if (DeviceHandle_ != nullptr && !ReleaseDevice())
        LeaveDeviceToDriver();
    try {
        if (EventRing_ == nullptr) {
            EventRing_ = RingCreate(Capacity_);
            if (EventRing_ == nullptr)
                throw std::bad_alloc();
        }
        if (CallbackRecord_ == nullptr) {
            TGlobalHandle handle;
            void* block = LockedAlloc(sizeof(TCallbackRecord), handle);
            if (block == nullptr)
                throw std::bad_alloc();
            CallbackRecord_ = new (block) TCallbackRecord{};
            CallbackRecord_->RecordHandle = handle;
        }
        CallbackRecord_->Ring = EventRing_;
        CallbackRecord_->NotifyWindow = NotifyWindow_->target();
        CallbackRecord_->SysexOnly.store(SysexOnly_, std::memory_order_relaxed);
        // Nothing calls back with the record until midiInOpen hands it over.
        CallbackRecord_->DataPending.store(false, std::memory_order_relaxed);
        CallbackRecord_->OverflowPending.store(false, std::memory_order_relaxed);

        HMIDIIN handle = nullptr;
        const MMRESULT result =
            driver_->midiInOpen(&handle, DeviceID_, MidiInCallback,
                                reinterpret_cast<DWORD_PTR>(CallbackRecord_), CALLBACK_FUNCTION);
        if (result == MMSYSERR_NOERROR)
            DeviceHandle_ = handle;
        Check(result);
        CreateSysexBuffers();
        AddSysexBuffers();
        State_ = isOpen;
    } catch (const std::exception&) {
        // Open reports failure only through State and Error. The device, when
        // it was opened, is let go before the memory it writes into is freed;
        // if the driver won't let go, nothing of it is freed (Close's rule).
        const std::uint16_t failure = Error_;
        if (DeviceHandle_ == nullptr || ReleaseDevice()) {
            SysexHeaders_.clear();
            RingDestroy(EventRing_);
            EventRing_ = nullptr;
            FreeCallbackRecord();
        }
        Error_ = failure;
    }
}

void TMidiInput::Close()
{
    if (State_ != isOpen)
        return;
    State_ = isClosed;  // pending notifications are ignored from here on
    if (!ReleaseDevice())
        throw EMidiInputError(ErrorText(Error_));
}

bool TMidiInput::ReleaseDevice() noexcept
{
    MMRESULT result = driver_->midiInReset(DeviceHandle_);
    Error_ = static_cast<std::uint16_t>(result);
    if (result != MMSYSERR_NOERROR)
        return false;
    try {
        FreeSysexBuffers();
    } catch (const EMidiInputError&) {
        return false;
    }
    result = driver_->midiInClose(DeviceHandle_);
    Error_ = static_cast<std::uint16_t>(result);
    if (result != MMSYSERR_NOERROR)
        return false;
    DeviceHandle_ = nullptr;
    RingDestroy(EventRing_);
    EventRing_ = nullptr;
    return true;
}

void TMidiInput::LeaveDeviceToDriver() noexcept
{
    deviceLeft_ = true;
    try {
        LeftToDrivers& kept = KeptForDrivers();
        std::lock_guard guard(kept.lock);
        kept.headers.reserve(kept.headers.size() + SysexHeaders_.size());
        kept.rings.reserve(kept.rings.size() + 1);
        kept.records.reserve(kept.records.size() + 1);
        for (auto& header : SysexHeaders_)
            kept.headers.push_back(std::move(header));
        kept.rings.push_back(EventRing_);
        kept.records.push_back(CallbackRecord_);
    } catch (const std::exception&) {
        // Kept all the same, only no longer reachable.
        for (auto& header : SysexHeaders_)
            (void)header.release();
    }
    SysexHeaders_.clear();
    DeviceHandle_ = nullptr;
    EventRing_ = nullptr;
    CallbackRecord_ = nullptr;
}

void TMidiInput::FreeCallbackRecord() noexcept
{
    if (CallbackRecord_ == nullptr)
        return;
    const TGlobalHandle handle = CallbackRecord_->RecordHandle;
    CallbackRecord_->~TCallbackRecord();
    LockedFree(handle, CallbackRecord_);
    CallbackRecord_ = nullptr;
}

void TMidiInput::CreateSysexBuffers()
{
    if (SysexBufferCount_ == 0 || SysexBufferSize_ == 0 || DeviceHandle_ == nullptr)
        return;
    SysexHeaders_.clear();
    for (std::uint16_t i = 0; i < SysexBufferCount_; ++i) {
        auto header = std::make_unique<TMyMidiHdr>(SysexBufferSize_);
        Check(driver_->midiInPrepareHeader(DeviceHandle_, header->HeaderPtr, kHeaderSize));
        SysexHeaders_.push_back(std::move(header));
    }
}

void TMidiInput::AddSysexBuffers()
{
    for (const auto& header : SysexHeaders_)
        Check(driver_->midiInAddBuffer(DeviceHandle_, header->HeaderPtr, kHeaderSize));
}

void TMidiInput::FreeSysexBuffers()
{
    // Front to back, each destroyed as soon as the driver has let go of it, so
    // that a refusal leaves exactly the buffers still prepared in the list.
    while (!SysexHeaders_.empty()) {
        Check(driver_->midiInUnprepareHeader(DeviceHandle_, SysexHeaders_.front()->HeaderPtr,
                                             kHeaderSize));
        SysexHeaders_.erase(SysexHeaders_.begin());
    }
}

// --- running ----------------------------------------------------------------

void TMidiInput::Start()
{
    if (State_ == isOpen)
        Check(driver_->midiInStart(DeviceHandle_));
}

void TMidiInput::Stop()
{
    if (State_ == isOpen)
        Check(driver_->midiInStop(DeviceHandle_));
}

std::uint16_t TMidiInput::PendingCount() const noexcept
{
    if (State_ != isOpen || EventRing_ == nullptr)
        return 0;
    return RingPending(EventRing_);
}

std::unique_ptr<TMyMidiEvent> TMidiInput::TakeEvent()
{
    TEventEntry entry;
    if (State_ != isOpen || EventRing_ == nullptr || !RingPeek(EventRing_, entry))
        return nullptr;
    auto event = std::make_unique<TMyMidiEvent>();
    event->TimeStamp = entry.TimeStamp;
    if (entry.LongHeader == nullptr) {
        event->StatusByte = static_cast<std::uint8_t>(entry.ShortData);
        event->FirstData = static_cast<std::uint8_t>(entry.ShortData >> 8);
        event->SecondData = static_cast<std::uint8_t>(entry.ShortData >> 16);
    } else {
        MIDIHDR* header = entry.LongHeader;
        event->StatusByte = 0xF0;
        // A driver that reports more than the buffer holds must not make us
        // read past it: at most the buffer's length is copied.
        DWORD recorded = header->dwBytesRecorded;
        if (recorded > header->dwBufferLength)
            recorded = header->dwBufferLength;
        if (recorded > std::numeric_limits<std::uint16_t>::max())
            throw std::range_error("Range check error");
        event->SysexSize = static_cast<std::uint16_t>(recorded);
        if (recorded != 0) {
            event->SysexBytes = std::make_unique<std::uint8_t[]>(recorded);
            std::memcpy(event->SysexBytes.get(), header->lpData, recorded);
        }
        MMRESULT result = driver_->midiInPrepareHeader(DeviceHandle_, header, kHeaderSize);
        if (result == MMSYSERR_NOERROR)
            result = driver_->midiInAddBuffer(DeviceHandle_, header, kHeaderSize);
        if (result != MMSYSERR_NOERROR) {
            // The entry goes all the same: left at the head, it would fail
            // again at every take and hold up everything behind it. The buffer
            // stays with us, unqueued: the device has one fewer until the next
            // Open, as when the ring drops a block.
            RingRemove(EventRing_);
            Check(result);
        }
    }
    RingRemove(EventRing_);
    return event;
}

bool TMidiInput::NotifyProc(unsigned message)
{
    if (message == kDataNotification) {
        if (CallbackRecord_ != nullptr)
            TakeDataNotification(*CallbackRecord_);
        if (OnMidiInput && State_ == isOpen && PendingCount() > 0)
            OnMidiInput(*this);
        return true;
    }
    if (message == kOverflowNotification) {
        if (CallbackRecord_ != nullptr)
            TakeOverflowNotification(*CallbackRecord_);
        if (OnOverflow && State_ == isOpen)
            OnOverflow(*this);
        return true;
    }
    return false;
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
    Error_ = static_cast<std::uint16_t>(result);
    if (result != MMSYSERR_NOERROR)
        throw EMidiInputError(ErrorText(Error_));
}
