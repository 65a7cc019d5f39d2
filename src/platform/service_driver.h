// The MIDI input driver of Linux and macOS: winmm's input calls over the
// platform's MIDI services (the ALSA sequencer and JACK; RtMidi). Each count
// asks every service for its ports afresh and keeps the list the platform's
// rule makes of them; a device number means an entry of the latest list, and an
// open checks that the port is still there under the name listed.
#pragma once

#include "device_list.h"
#include "driver.h"
#include "midi_service.h"

#include <cstdint>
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
    // One open input, or one being opened: its address is the handle.
    struct Open {
        std::size_t service = 0;
        std::string address;
        std::unique_ptr<ServiceInput> input;  // null while the service opens it
        bool closed = false;                  // no new call reaches it; one running may still hold it
    };

    // Takes a fresh list from every service, then installs it. Caller holds
    // calls_, not mutex_.
    void Count() noexcept;
    // Counts unless a list was taken already. Caller holds calls_, not mutex_.
    void CountOnce() noexcept;
    // The input behind handle, kept alive for the caller's call, or null.
    // Caller holds mutex_.
    std::shared_ptr<Open> Find(HMIDIIN handle) const noexcept;
    template <typename Call>
    MMRESULT Forward(HMIDIIN handle, Call call) noexcept;

    std::vector<ServiceEntry> services_;
    const DeviceListRule rule_;
    // Held through every driver call that calls a service or an input: the
    // services are not made for calls from two threads at once. It is
    // recursive because a call may come back into this driver on its own
    // thread: CoreMIDI, under RtMidi, runs the caller's run loop inside a
    // list, an open or a start, and the GUI's notifiers fire there and take
    // events, which gives system-exclusive buffers back through us.
    std::recursive_mutex calls_;
    // Guards everything below; never held over a call into a service or an
    // input (such a call may re-enter), so whatever was read under it before
    // a call is looked up again after it.
    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    bool counted_ = false;
    // Counts are numbered as they begin; one that began before the count
    // whose list is in place (a count that a re-entered one overtook) leaves
    // that list alone.
    std::uint64_t countsBegun_ = 0;
    std::uint64_t listedBy_ = 0;
    // Opens under way are here too, so that a second open of their port is
    // refused while the first one runs.
    std::vector<std::shared_ptr<Open>> open_;
};
