// The ALSA sequencer as a MIDI service: lists the sequencer ports MIDI can be
// read from, under names that don't change when a device is plugged again,
// and opens one of them by its "client:port" address.
#pragma once

#include "platform/midi_service.h"

#include <chrono>
#include <mutex>
#include <string>

struct _snd_seq;

// The name a port is shown under: its own name when that already begins with
// its client's name ("Midi Through Port-0"), else "client: port". Never the
// client or port numbers, which change across replugs.
std::string AlsaPortName(const std::string& clientName, const std::string& portName);

class AlsaSequencerService : public MidiService {
public:
    AlsaSequencerService() = default;
    ~AlsaSequencerService() override;
    AlsaSequencerService(const AlsaSequencerService&) = delete;
    AlsaSequencerService& operator=(const AlsaSequencerService&) = delete;

    bool ListPorts(std::vector<PortRecord>& ports) noexcept override;
    MMRESULT Open(const std::string& address, const std::string& name, HMIDIIN handle, MidiInProc callback,
                  DWORD_PTR instance, std::unique_ptr<ServiceInput>& input) noexcept override;

private:
    // The listing client, opened when first needed and kept. Caller holds
    // mutex_. False when there is no sequencer; asked again at most once a
    // second, so that counts stay cheap on a machine without one.
    bool EnsureLister() noexcept;
    // Whether a subscription to client:port is granted now; a port whose raw
    // MIDI device another program holds refuses it. Caller holds mutex_.
    bool CanSubscribe(int client, int port) noexcept;

    std::mutex mutex_;
    _snd_seq* lister_ = nullptr;
    int listerPort_ = -1;
    bool failed_ = false;
    std::chrono::steady_clock::time_point failedAt_;
};
