#include "service_driver.h"

#include "mm_error_text.h"

#include <algorithm>
#include <limits>
#include <new>

ServiceDriver::ServiceDriver(std::vector<ServiceEntry> services, DeviceListRule rule)
    : services_(std::move(services)), rule_(rule)
{
}

ServiceDriver::~ServiceDriver()
{
    // Inputs left open are silenced here: a destroyed driver calls nobody back.
    // They are destroyed outside mutex_: closing one is a call into its service.
    std::lock_guard calls(calls_);
    std::vector<std::shared_ptr<Open>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(open_);
    }
    left.clear();
}

void ServiceDriver::Count() noexcept
{
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = ++countsBegun_;
    }
    std::vector<Device> devices;
    try {
        std::vector<PortRecord> ports;
        std::vector<std::size_t> serviceOf;
        std::vector<PortSource> answered;
        for (std::size_t s = 0; s < services_.size(); ++s) {
            std::vector<PortRecord> found;
            if (!services_[s].service->ListPorts(found))
                continue;
            answered.push_back(services_[s].source);
            for (PortRecord& port : found) {
                port.source = services_[s].source;
                ports.push_back(std::move(port));
                serviceOf.push_back(s);
            }
        }
        for (ListedDevice& listed : rule_(ports, answered))
            devices.push_back({std::move(listed.name), serviceOf[listed.port], ports[listed.port]});
    } catch (const std::bad_alloc&) {
        devices.clear();
    }
    std::lock_guard lock(mutex_);
    if (ticket > listedBy_) {
        devices_.swap(devices);
        listedBy_ = ticket;
    }
    counted_ = true;
}

void ServiceDriver::CountOnce() noexcept
{
    {
        std::lock_guard lock(mutex_);
        if (counted_)
            return;
    }
    Count();
}

std::shared_ptr<ServiceDriver::Open> ServiceDriver::Find(HMIDIIN handle) const noexcept
{
    for (const auto& open : open_) {
        if (reinterpret_cast<HMIDIIN>(open.get()) == handle)
            return open->input && !open->closed ? open : nullptr;
    }
    return nullptr;
}

template <typename Call>
MMRESULT ServiceDriver::Forward(HMIDIIN handle, Call call) noexcept
{
    std::lock_guard calls(calls_);
    std::shared_ptr<Open> open;
    {
        std::lock_guard lock(mutex_);
        open = Find(handle);
    }
    // A close that the call lets in on this thread takes the handle away, but
    // the input lives until the call has returned.
    return open ? call(*open->input) : MMSYSERR_INVALHANDLE;
}

UINT ServiceDriver::midiInGetNumDevs()
{
    std::lock_guard calls(calls_);
    Count();
    std::lock_guard lock(mutex_);
    return static_cast<UINT>(std::min<std::size_t>(devices_.size(), std::numeric_limits<UINT>::max()));
}

MMRESULT ServiceDriver::midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps)
{
    std::lock_guard calls(calls_);
    // A device number means an entry of the last count; before any count the
    // list is taken now, as a count would.
    CountOnce();
    std::lock_guard lock(mutex_);
    if (deviceId >= devices_.size())
        return MMSYSERR_BADDEVICEID;
    try {
        caps.szPname = devices_[deviceId].name;
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    caps.wMid = 0;
    caps.wPid = 0;
    caps.vDriverVersion = 0x0100;
    return MMSYSERR_NOERROR;
}

MMRESULT ServiceDriver::midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                                   DWORD flags)
{
    if (handle == nullptr || callback == nullptr || flags != CALLBACK_FUNCTION)
        return MMSYSERR_INVALPARAM;
    std::lock_guard calls(calls_);
    CountOnce();
    // The entry is copied and the port claimed before the service is called:
    // the call may re-enter, count afresh or open again.
    Device device;
    std::shared_ptr<Open> opening;
    {
        std::lock_guard lock(mutex_);
        if (deviceId >= devices_.size())
            return MMSYSERR_BADDEVICEID;
        for (const auto& open : open_) {
            if (!open->closed && open->service == devices_[deviceId].service &&
                open->address == devices_[deviceId].port.address)
                return MMSYSERR_ALLOCATED;
        }
        try {
            device = devices_[deviceId];
            opening = std::make_shared<Open>();
            opening->service = device.service;
            opening->address = device.port.address;
            open_.push_back(opening);
        } catch (const std::bad_alloc&) {
            return MMSYSERR_NOMEM;
        }
    }
    // The handle is known before the input exists, so that the input can call
    // back with it from its first message on; it is valid once the open has
    // returned.
    const HMIDIIN opened = reinterpret_cast<HMIDIIN>(opening.get());
    std::unique_ptr<ServiceInput> input;
    MMRESULT result = services_[device.service].service->Open(device.port.address, device.port.name, opened,
                                                              callback, instance, input);
    if (result == MMSYSERR_NOERROR && !input)
        result = MMSYSERR_ERROR;
    {
        std::lock_guard lock(mutex_);
        const auto claimed = std::find(open_.begin(), open_.end(), opening);
        if (claimed == open_.end() && result == MMSYSERR_NOERROR)
            result = MMSYSERR_ERROR;  // the driver is going away
        if (result == MMSYSERR_NOERROR)
            opening->input = std::move(input);
        else if (claimed != open_.end())
            open_.erase(claimed);
    }
    if (result != MMSYSERR_NOERROR)
        return result;
    *handle = opened;
    return MMSYSERR_NOERROR;
}

MMRESULT ServiceDriver::midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return Forward(handle, [&](ServiceInput& input) { return input.Prepare(header, headerSize); });
}

MMRESULT ServiceDriver::midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return Forward(handle, [&](ServiceInput& input) { return input.Unprepare(header, headerSize); });
}

MMRESULT ServiceDriver::midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize)
{
    return Forward(handle, [&](ServiceInput& input) { return input.AddBuffer(header, headerSize); });
}

MMRESULT ServiceDriver::midiInStart(HMIDIIN handle)
{
    return Forward(handle, [](ServiceInput& input) { return input.Start(); });
}

MMRESULT ServiceDriver::midiInStop(HMIDIIN handle)
{
    return Forward(handle, [](ServiceInput& input) { return input.Stop(); });
}

MMRESULT ServiceDriver::midiInReset(HMIDIIN handle)
{
    return Forward(handle, [](ServiceInput& input) { return input.Reset(); });
}

MMRESULT ServiceDriver::midiInClose(HMIDIIN handle)
{
    std::lock_guard calls(calls_);
    std::shared_ptr<Open> closing;
    {
        std::lock_guard lock(mutex_);
        closing = Find(handle);
    }
    if (!closing)
        return MMSYSERR_INVALHANDLE;
    if (const MMRESULT refused = closing->input->Close())
        return refused;
    {
        std::lock_guard lock(mutex_);
        closing->closed = true;
        const auto found = std::find(open_.begin(), open_.end(), closing);
        if (found != open_.end())
            open_.erase(found);
    }
    // The input goes with the last call that holds it: here, or when a call
    // this close re-entered returns.
    return MMSYSERR_NOERROR;
}

MMRESULT ServiceDriver::midiInGetErrorText(MMRESULT code, char* text, UINT textSize)
{
    return CopyMidiErrorText(code, text, textSize);
}
