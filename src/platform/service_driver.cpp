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
    std::lock_guard lock(mutex_);
    open_.clear();
}

void ServiceDriver::Count() noexcept
{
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
        std::vector<Device> devices;
        for (ListedDevice& listed : rule_(ports, answered))
            devices.push_back({std::move(listed.name), serviceOf[listed.port], ports[listed.port]});
        devices_ = std::move(devices);
    } catch (const std::bad_alloc&) {
        devices_.clear();
    }
    counted_ = true;
}

ServiceInput* ServiceDriver::Find(HMIDIIN handle) const noexcept
{
    for (const auto& open : open_) {
        if (reinterpret_cast<HMIDIIN>(open.get()) == handle)
            return open->input.get();
    }
    return nullptr;
}

template <typename Call>
MMRESULT ServiceDriver::Forward(HMIDIIN handle, Call call) noexcept
{
    std::lock_guard lock(mutex_);
    ServiceInput* input = Find(handle);
    return input != nullptr ? call(*input) : MMSYSERR_INVALHANDLE;
}

UINT ServiceDriver::midiInGetNumDevs()
{
    std::lock_guard lock(mutex_);
    Count();
    return static_cast<UINT>(std::min<std::size_t>(devices_.size(), std::numeric_limits<UINT>::max()));
}

MMRESULT ServiceDriver::midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps)
{
    std::lock_guard lock(mutex_);
    // A device number means an entry of the last count; before any count the
    // list is taken now, as a count would.
    if (!counted_)
        Count();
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
    std::lock_guard lock(mutex_);
    if (!counted_)
        Count();
    if (deviceId >= devices_.size())
        return MMSYSERR_BADDEVICEID;
    const Device& device = devices_[deviceId];
    for (const auto& open : open_) {
        if (open->service == device.service && open->address == device.port.address)
            return MMSYSERR_ALLOCATED;
    }
    std::unique_ptr<Open> opening;
    try {
        opening = std::make_unique<Open>();
        opening->service = device.service;
        opening->address = device.port.address;
        open_.reserve(open_.size() + 1);
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    }
    // The handle is known before the input exists, so that the input can call
    // back with it from its first message on.
    const HMIDIIN opened = reinterpret_cast<HMIDIIN>(opening.get());
    if (const MMRESULT failure = services_[device.service].service->Open(
            device.port.address, device.port.name, opened, callback, instance, opening->input))
        return failure;
    if (!opening->input)
        return MMSYSERR_ERROR;
    open_.push_back(std::move(opening));  // reserved above: can't throw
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
    std::unique_ptr<Open> closing;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(open_.begin(), open_.end(), [handle](const auto& open) {
            return reinterpret_cast<HMIDIIN>(open.get()) == handle;
        });
        if (found == open_.end())
            return MMSYSERR_INVALHANDLE;
        if (const MMRESULT refused = (*found)->input->Close())
            return refused;
        closing = std::move(*found);
        open_.erase(found);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT ServiceDriver::midiInGetErrorText(MMRESULT code, char* text, UINT textSize)
{
    return CopyMidiErrorText(code, text, textSize);
}
