// The MIDI input driver of Linux and macOS: winmm's input calls over the
// platform's MIDI services (the ALSA sequencer and JACK; RtMidi). Each count
// asks every service for its ports afresh and keeps the list the platform's
// rule makes of them; a device number means an entry of the latest list, and an
// open checks that the port is still there under the name listed.
#pragma once

#include "device_list.h"
#include "driver.h"
#include "midi_service.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ServiceEntry {
    PortSource source;
    std::unique_ptr<MidiService> service;
};

class ServiceDriver : public MidiInDriver {
public:
    // The services in the order their ports are handed to rule (Linux: ALSA
    // first).
    ServiceDriver(std::vector<ServiceEntry> services, DeviceListRule rule);
    ~ServiceDriver() override;

    UINT midiInGetNumDevs() override;
    MMRESULT midiInGetDevCaps(UINT_PTR deviceId, MidiInCaps& caps) override;
    MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiInProc callback, DWORD_PTR instance,
                        DWORD flags) override;
    MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
    MMRESULT midiInStart(HMIDIIN handle) override;
    MMRESULT midiInStop(HMIDIIN handle) override;
    MMRESULT midiInReset(HMIDIIN handle) override;
    MMRESULT midiInClose(HMIDIIN handle) override;
    MMRESULT midiInGetErrorText(MMRESULT code, char* text, UINT textSize) override;

private:
    struct Device {
        std::string name;  // as listed
        std::size_t service = 0;
        PortRecord port;
    };
    struct Open {
        std::size_t service = 0;
        std::string address;
        std::unique_ptr<ServiceInput> input;
    };

    // Takes a fresh list from every service. Caller holds mutex_.
    void Count() noexcept;
    // The input behind handle, or null. Caller holds mutex_.
    ServiceInput* Find(HMIDIIN handle) const noexcept;
    template <typename Call>
    MMRESULT Forward(HMIDIIN handle, Call call) noexcept;

    std::vector<ServiceEntry> services_;
    const DeviceListRule rule_;
    // Guards everything below. The inputs' own calls are made under it too:
    // none waits for more than one delivery cycle.
    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    bool counted_ = false;
    std::vector<std::unique_ptr<Open>> open_;
};
