// Linux's own driver: our inputs over the MIDI services of the machine.
#include "service_driver.h"

#include "alsa/alsa_sequencer_service.h"
#include "jack/jack_service.h"

std::unique_ptr<MidiInDriver> CreatePlatformDriver()
{
    std::vector<ServiceEntry> services;
    services.push_back({PortSource::AlsaSequencer, std::make_unique<AlsaSequencerService>()});
    services.push_back({PortSource::Jack, std::make_unique<JackService>()});
    return std::make_unique<ServiceDriver>(std::move(services), &ListLinuxDevices);
}
