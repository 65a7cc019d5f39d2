/*
 * Lists RtMidi ports as address records and turns such an address back into a connected input.
 * Nothing is remembered between the two: the address text alone carries the port from ListPorts to
 * Open, and the API list is fixed at construction. The factory at the end puts one such service
 * behind a ServiceDriver.
 */
#include "rtmidi_service.h"

#include "rtmidi_input.h"
#include "rtmidi_ports.h"

#include "platform/service_driver.h"

RtMidiService::RtMidiService(std::vector<RtMidi::Api> apis) : apis_(std::move(apis)) {}

bool RtMidiService::ListPorts(std::vector<PortRecord>& ports) noexcept
{
    std::vector<RtMidiPort> found;
    if (!ListRtMidiPorts(apis_, found))
        return false;
    try {
        for (const RtMidiPort& port : found) {
            PortRecord record;
            record.source = PortSource::RtMidi;
            // Two JACK ports both named Keys get jack/0/Keys and jack/1/Keys, so equal names still
            // give distinct addresses.
            record.address = RtMidiAddress(port);
            record.name = port.name;
            ports.push_back(std::move(record));
        }
    } catch (...) {
        // Out of memory half-way: what was listed so far stands.
    }
    return true;
}

MMRESULT RtMidiService::Open(const std::string& address, const std::string& name, HMIDIIN handle,
                             MidiInProc callback, DWORD_PTR instance, std::unique_ptr<ServiceInput>& input) noexcept
{
    std::unique_ptr<RtMidiInput> opening;
    try {
        // The name is part of the address: an address that came with another
        // name was never listed under it.
        const std::optional<RtMidiPort> port = ParseRtMidiAddress(address);
        if (!port || port->name != name)
            return MIDIERR_NODEVICE;
        opening = std::make_unique<RtMidiInput>(*port, handle, callback, instance);
    } catch (...) {
        return MMSYSERR_NOMEM;
    }
    // Any nonzero code ends the open here: opening is destroyed on return and the caller's input
    // stays untouched.
    if (const MMRESULT failure = opening->Connect())
        return failure;
    input = std::move(opening);
    return MMSYSERR_NOERROR;
}

std::unique_ptr<MidiInDriver> CreateRtMidiServiceDriver(std::vector<RtMidi::Api> apis)
{
    std::vector<ServiceEntry> services;
    // As the sole entry, this service has index 0 in the driver's device records.
    services.push_back({PortSource::RtMidi, std::make_unique<RtMidiService>(std::move(apis))});
    return std::make_unique<ServiceDriver>(std::move(services), &ListInServiceOrder);
}
