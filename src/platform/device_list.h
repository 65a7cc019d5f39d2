// The device list the user picks from, made from what the services report:
// which ports are shown, in which order, under which names. Pure, so that its
// rules can be read and tested as one table. The names are made unique on
// every platform; which ports show, and in what order, is Linux's own rule
// (ListDevices).
#pragma once

#include "midi_service.h"

#include <string>
#include <vector>

struct ListedDevice {
    std::string name;      // as shown: unique within the list
    std::size_t port = 0;  // index of the port record it stands for
};

// ports: every service's records, ALSA's first. alsaOpened: whether the ALSA
// sequencer answered this time (its JACK mirrors are then dropped).
//
// Order: ALSA ports, then JACK ports; within each, hardware before software,
// and "Midi Through" ALSA ports after all other ALSA ports; otherwise the
// services' own order. When the sequencer answered, a JACK port that mirrors
// an ALSA port is dropped, unless an ALSA port that can't be opened now is its
// twin: then the JACK port stays and the ALSA one goes. Its twin is the ALSA
// port its aliases name by address: PipeWire's "alsa:seq:...:client_N:
// capture_M" (client and port), JACK2's raw MIDI aliases (card, device,
// subdevice), JACK2's sequencer aliases (client name, port); a JACK port
// whose aliases name an ALSA port that isn't listed mirrors nothing. Without
// such an alias, a2j's ports and those with aliases beginning "alsa:seq:" or
// "alsa_pcm:" are mirrors, and physical ports are mirrors only of an ALSA
// port whose name, folded to letters and digits, is in theirs. Names are
// made valid UTF-8 (ill-formed bytes dropped, such as what is left of a
// character cut at ALSA's length limit); the open still goes by the port's
// record. A name that is already in the list gets " (2)", " (3)" ... until it
// is unique.
std::vector<ListedDevice> ListDevices(const std::vector<PortRecord>& ports, bool alsaOpened);

// --- for every platform -----------------------------------------------------

// The ports at order, in that order, under names made valid UTF-8 and unique
// as ListDevices makes them.
std::vector<ListedDevice> NameDevices(const std::vector<PortRecord>& ports, const std::vector<std::size_t>& order);

// How the service driver makes its list from one count: ports, every answering
// service's records in the services' order; answered, those services' sources.
using DeviceListRule = std::vector<ListedDevice> (*)(const std::vector<PortRecord>& ports,
                                                     const std::vector<PortSource>& answered);

// Every port in the services' order under unique names: where the platform's
// services mirror nobody (macOS's one RtMidi service).
std::vector<ListedDevice> ListInServiceOrder(const std::vector<PortRecord>& ports,
                                             const std::vector<PortSource>& answered);
// ListDevices, with alsaOpened told by whether the sequencer answered.
std::vector<ListedDevice> ListLinuxDevices(const std::vector<PortRecord>& ports,
                                           const std::vector<PortSource>& answered);
