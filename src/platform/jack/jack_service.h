// JACK as a MIDI service: its MIDI output ports, listed through one client per
// process that is opened when first needed and activated without a port, and an input
// client of our own for each open device.
#pragma once

#include "jack_clients.h"

#include "platform/midi_service.h"

#include <chrono>
#include <memory>

class JackService : public MidiService {
public:
    JackService() = default;
    ~JackService() override;

    bool ListPorts(std::vector<PortRecord>& ports) noexcept override;
    MMRESULT Open(const std::string& address, const std::string& name, HMIDIIN handle, MidiInProc callback,
                  DWORD_PTR instance, std::unique_ptr<ServiceInput>& input) noexcept override;

private:
    // The listing client, opened or reopened when it has none or its server
    // went away; null when no server answers. Caller holds JackLock().
    jack_client_t* Lister() noexcept;

    std::shared_ptr<JackClientSlot> lister_;
    // With no server, an open is tried at most once a second, so counts stay
    // cheap.
    std::chrono::steady_clock::time_point lastFailure_{};
    bool failed_ = false;
};

// The client names of this process: keytrace-<pid>-<n>, unique per open.
std::string JackClientName(const char* what);
