// TMidiInput: selects one MIDI input device by number or by name, opens it with
// MidiInCallback, keeps system-exclusive buffers queued with the driver, and on
// the GUI thread turns ring entries into TMyMidiEvent objects, announced through
// OnMidiInput. Failures raise EMidiInputError, except in Open, which is silent
// and leaves the outcome in State and Error.
#pragma once

#include "event_ring.h"
#include "midi_callback.h"
#include "midi_event.h"
#include "platform/driver.h"
#include "platform/locked_memory.h"
#include "platform/notify_channel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class EMidiInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owner of one system-exclusive input buffer: a driver header and its data
// block, both in locked memory because the driver writes them.
class TMyMidiHdr {
public:
    // A size of 0 allocates nothing. Throws std::bad_alloc when locked memory
    // can't be had.
    explicit TMyMidiHdr(std::uint16_t size);
    ~TMyMidiHdr();
    TMyMidiHdr(const TMyMidiHdr&) = delete;
    TMyMidiHdr& operator=(const TMyMidiHdr&) = delete;

    TGlobalHandle HeaderHandle = nullptr;
    MIDIHDR* HeaderPtr = nullptr;
    TGlobalHandle DataHandle = nullptr;
    char* DataPtr = nullptr;
};

// Locked blocks that components have left to drivers which would not let go
// of their devices, kept for the rest of the process: for leak accounting.
std::size_t LockedBlocksLeftToDrivers() noexcept;

enum TMidiInputState : std::uint8_t { isOpen = 0, isClosed = 1, isCreating = 2 };

class TMidiInput {
public:
    using TNotifyEvent = std::function<void(TMidiInput& Sender)>;

    TMidiInput();  // on the machine's own driver
    explicit TMidiInput(std::unique_ptr<MidiInDriver> driver);
    ~TMidiInput();
    TMidiInput(const TMidiInput&) = delete;
    TMidiInput& operator=(const TMidiInput&) = delete;

    // Settings applied between these two calls are the component's configured
    // ones, as an application's form would stream them. A configured
    // ProductName is dropped: the component stays on device 0.
    void BeginLoading() noexcept { loading_ = true; }
    void EndLoading() noexcept { loading_ = false; }
    bool Loading() const noexcept { return loading_; }

    // Configurable properties.
    const std::string& ProductName() const noexcept { return productName_; }
    void SetProductName(const std::string& value);
    std::uint16_t DeviceID() const noexcept { return deviceID_; }
    void SetDeviceID(std::uint16_t value);
    std::uint16_t Capacity() const noexcept { return capacity_; }
    void SetCapacity(std::uint16_t value) noexcept { capacity_ = value; }
    std::uint16_t Error() const noexcept { return error_; }
    std::uint16_t SysexBufferSize() const noexcept { return sysexBufferSize_; }
    void SetSysexBufferSize(std::uint16_t value);
    std::uint16_t SysexBufferCount() const noexcept { return sysexBufferCount_; }
    void SetSysexBufferCount(std::uint16_t value);
    bool SysexOnly() const noexcept { return sysexOnly_; }
    void SetSysexOnly(bool value) noexcept;
    TNotifyEvent OnMidiInput;
    TNotifyEvent OnOverflow;

    // Read-only state.
    TMidiInputState State() const noexcept { return state_; }
    HMIDIIN DeviceHandle() const noexcept { return deviceHandle_; }
    std::uint32_t DriverVersion() const noexcept { return driverVersion_; }
    std::uint16_t ManufacturerID() const noexcept { return manufacturerID_; }
    std::uint16_t ProductID() const noexcept { return productID_; }
    std::uint16_t DeviceCount() const noexcept { return deviceCount_; }
    TEventRing* EventRing() const noexcept { return eventRing_; }
    TCallbackRecord* CallbackRecord() const noexcept { return callbackRecord_; }
    std::size_t SysexHeaderCount() const noexcept { return sysexHeaders_.size(); }
    NotifyChannel& NotifyWindow() noexcept { return *notifyWindow_; }
    MidiInDriver& Driver() noexcept { return *driver_; }

    // A fresh count and the name of every device, in device order, without
    // touching the selection, so that it works while a device is open; device
    // numbers then refer to this list, and DeviceCount is its length. When a
    // device can't be described, names holds those before it and the driver's
    // error is raised.
    void ReadDeviceNames(std::vector<std::string>& names);
    // Selects the device that entry index of the last list stands for, which
    // was listed as name. When that entry has another name now (the driver's
    // list moved on), the first device of that name, if any; otherwise raises
    // "MIDI Input Device " + name + " not installed ".
    void SelectListed(std::uint16_t index, const std::string& name);

    void Open();
    void Close();
    void Start();
    void Stop();
    // Events waiting, a loss report among them, and one more while a
    // refused buffer's error waits to be raised.
    std::uint16_t PendingCount() const noexcept;
    // Null when closed or when nothing is waiting. The caller owns the event.
    // Messages lost on the way (the ring was full, the driver lost input, the
    // device went away) come as one event with Loss set, in the place where
    // they went missing; a device's going away is reported once per Open.
    // A system-exclusive event whose buffer the driver would not take back
    // is returned all the same, with the driver's code in Error; the next
    // call raises that error before it takes anything (Poll raises it when
    // no handler took again). Without memory for the event, std::bad_alloc
    // leaves everything where it was.
    std::unique_ptr<TMyMidiEvent> TakeEvent();

    // The notification window's procedure: handles the data and overflow
    // notifications and reports every other message as unhandled. Both give
    // back the system-exclusive buffers the ring refused and offer what is
    // waiting to OnMidiInput; the overflow notification first calls
    // OnOverflow.
    bool NotifyProc(unsigned message);
    // What a notification would do, for a caller's timer: a notification can
    // be lost (a full message queue refuses it) and a pass can end early (no
    // memory for an event), and when no further message comes, nothing else
    // would show what waits.
    void Poll();

private:
    void CreateSysexBuffers();
    void AddSysexBuffers();
    void FreeSysexBuffers();
    // Gives the driver back the buffers whose entries the ring refused.
    void RequeueRefusedHeaders();
    // Fills event from entry, gives a system-exclusive buffer back to the
    // driver (keeping its refusal in bufferRefusal_) and removes the entry.
    void TakeRingEvent(const TEventEntry& entry, TMyMidiEvent& event);
    // Raises the refusal kept by TakeRingEvent, which is then no longer kept.
    void RaiseBufferRefusal();
    std::string ErrorText(std::uint16_t code);
    // Makes device the selected one, described by caps.
    void Select(std::uint16_t device, const MidiInCaps& caps);
    // Error := result; raises with its text when it is not 0.
    void Check(MMRESULT result);
    // Reset, unprepare and close the device, then release what the driver
    // could write into. Stops at the first refusal, keeping the device handle
    // and all memory the driver may still use, and returns false.
    bool ReleaseDevice() noexcept;
    // Hands the device, its ring, record and buffers over to the driver for
    // the rest of the process, for a driver that won't let go of them.
    void LeaveDeviceToDriver() noexcept;
    void FreeCallbackRecord() noexcept;

    std::unique_ptr<MidiInDriver> driver_;
    std::unique_ptr<NotifyChannel> notifyWindow_;
    std::uint16_t deviceID_ = 0;
    HMIDIIN deviceHandle_ = nullptr;
    TMidiInputState state_ = isCreating;
    std::uint16_t error_ = 0;
    bool sysexOnly_ = false;
    std::uint32_t driverVersion_ = 0;
    std::string productName_;
    std::uint16_t manufacturerID_ = 0;
    std::uint16_t productID_ = 0;
    std::uint16_t capacity_ = 1024;
    TEventRing* eventRing_ = nullptr;
    std::uint16_t deviceCount_ = 0;
    std::uint16_t sysexBufferSize_ = 4096;
    std::uint16_t sysexBufferCount_ = 16;
    std::vector<std::unique_ptr<TMyMidiHdr>> sysexHeaders_;
    TCallbackRecord* callbackRecord_ = nullptr;
    bool loading_ = false;
    bool deviceLeft_ = false;  // a device was left to its driver: it may still post to our channel
    bool goneReported_ = false;  // since Open
    MMRESULT bufferRefusal_ = MMSYSERR_NOERROR;  // a give-back the driver refused, not raised yet
};
