// RtMidi as a MIDI service: the input ports of the RtMidi APIs it was given
// (CoreMIDI on macOS; JACK in tests here), each open port an RtMidi object of
// its own. RtMidi numbers ports by their place in a list that changes, so a
// port's address is its API, its name and its place among ports of that name.
#pragma once

#include "platform/driver.h"
#include "platform/midi_service.h"

#include <RtMidi.h>

#include <memory>
#include <string>
#include <vector>

class RtMidiService : public MidiService {
public:
    // apis in the order their ports are listed.
    explicit RtMidiService(std::vector<RtMidi::Api> apis);

    // False when none of the APIs starts.
    bool ListPorts(std::vector<PortRecord>& ports) noexcept override;
    MMRESULT Open(const std::string& address, const std::string& name, HMIDIIN handle, MidiInProc callback,
                  DWORD_PTR instance, std::unique_ptr<ServiceInput>& input) noexcept override;

private:
    const std::vector<RtMidi::Api> apis_;
};

// The driver macOS runs on (service_driver_macos.cpp): the service driver over
// one RtMidi service on apis, listed in the services' order.
std::unique_ptr<MidiInDriver> CreateRtMidiServiceDriver(std::vector<RtMidi::Api> apis);
