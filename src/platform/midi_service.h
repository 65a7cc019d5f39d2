// The MIDI input services as the service driver sees them: on Linux the ALSA
// sequencer and JACK, on macOS RtMidi (over CoreMIDI). Each lists the ports MIDI
// can be read from and opens one by its address. Listing, naming and the winmm
// handle calls are shared in ServiceDriver, which the platform builds over its
// services with its list rule; a service only knows its own system.
#pragma once
#include "mm_types.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class PortSource : std::uint8_t { AlsaSequencer, Jack, RtMidi };

// One port MIDI can be read from, as its service reports it.
struct PortRecord {
    PortSource source = PortSource::Jack;
    std::string address;               // ALSA "client:port"; JACK the full port name; RtMidi "api/place/name"
    std::string name;                  // ALSA: the name to show (composed by the ALSA service); JACK: full port name;
                                       // RtMidi: the port's name as RtMidi gives it
    std::vector<std::string> aliases;  // JACK port aliases; empty for ALSA
    bool hardware = false;             // ALSA SND_SEQ_PORT_TYPE_HARDWARE; JACK JackPortIsPhysical
    bool through = false;              // ALSA "Midi Through" ports
    bool openable = true;              // ALSA: false when the port can't be subscribed now (raw MIDI held elsewhere)
    // ALSA: what the sequencer says about the port, so that a JACK port whose
    // aliases name an ALSA address finds its twin by that address.
    int client = -1;         // sequencer client number
    int port = -1;           // port number within the client
    int card = -1;           // the card of a kernel client; -1 for programs
    std::string clientName;  // the sequencer client's own name
};

// An open input on one port: winmm's per-handle calls, the winmm promises kept (packing, time since Start in ms,
// the header queue, Reset hands every queued header back with MIM_LONGDATA, after Close no callback runs).
class ServiceInput {
public:
    virtual ~ServiceInput() = default;
    virtual MMRESULT Prepare(MIDIHDR* header, UINT headerSize) noexcept = 0;
    virtual MMRESULT Unprepare(MIDIHDR* header, UINT headerSize) noexcept = 0;
    virtual MMRESULT AddBuffer(MIDIHDR* header, UINT headerSize) noexcept = 0;
    virtual MMRESULT Start() noexcept = 0;
    virtual MMRESULT Stop() noexcept = 0;
    virtual MMRESULT Reset() noexcept = 0;
    // Refused (MIDIERR_STILLPLAYING) while headers are queued; afterwards no callback runs.
    virtual MMRESULT Close() noexcept = 0;
};

class MidiService {
public:
    virtual ~MidiService() = default;
    // A fresh list of the ports this service can read from (not our own). False when the service isn't there
    // (no server, no sequencer); cheap when called again soon after a failure.
    virtual bool ListPorts(std::vector<PortRecord>& ports) noexcept = 0;
    // Opens the port at address, if it is still there under name; the callback gets handle and instance.
    // MIDIERR_NODEVICE when the port has gone or now names another device.
    virtual MMRESULT Open(const std::string& address, const std::string& name, HMIDIIN handle,
                          MidiInProc callback, DWORD_PTR instance,
                          std::unique_ptr<ServiceInput>& input) noexcept = 0;
};
