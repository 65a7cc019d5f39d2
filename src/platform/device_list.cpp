#include "device_list.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <set>

namespace {

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Lower-case letters and digits only: bridges spell a device's name with
// blanks, dashes or underscores as they like ("Virtual Raw MIDI 0-0",
// "Virtual-Raw-MIDI-0-0").
std::string Folded(const std::string& text)
{
    std::string folded;
    for (const unsigned char c : text) {
        if (std::isalnum(c))
            folded += static_cast<char>(std::tolower(c));
    }
    return folded;
}

// Whether the ALSA port is the JACK port's twin by name: the ALSA name,
// folded, appears in the JACK port's name or in one of its aliases, folded.
// The last resort, for ports whose aliases name no address.
bool FoldedTwins(const PortRecord& jack, const PortRecord& alsa)
{
    const std::string wanted = Folded(alsa.name);
    if (wanted.empty())
        return false;
    if (Folded(jack.name).find(wanted) != std::string::npos)
        return true;
    return std::any_of(jack.aliases.begin(), jack.aliases.end(), [&](const std::string& alias) {
        return Folded(alias).find(wanted) != std::string::npos;
    });
}

// The ALSA port a JACK port's alias or name names, in whichever terms its
// bridge knows it.
struct AlsaAddress {
    enum class Kind { Sequencer, RawMidi, ClientName } kind = Kind::Sequencer;
    int client = -1;         // Sequencer
    int port = -1;           // Sequencer, ClientName
    int card = -1;           // RawMidi
    int device = -1;         // RawMidi
    int subdevice = -1;      // RawMidi
    std::string clientName;  // ClientName, spelled as the bridge spells it
};

// A non-negative decimal number that is all of text.
bool Number(const std::string& text, int& value)
{
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Splits text at every separator.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// PipeWire's sequencer bridge: "alsa:seq:DEVICE:client_N:capture_M", the
// port's object path, names sequencer port N:M (our JACK outputs are its
// capture ports).
bool SequencerPath(const std::string& alias, AlsaAddress& address)
{
    if (!StartsWith(alias, "alsa:seq:"))
        return false;
    const std::vector<std::string> parts = Split(alias, ':');
    if (parts.size() < 5)
        return false;
    const std::string& client = parts[parts.size() - 2];
    const std::string& port = parts.back();
    address.kind = AlsaAddress::Kind::Sequencer;
    return StartsWith(client, "client_") && Number(client.substr(7), address.client) &&
           StartsWith(port, "capture_") && Number(port.substr(8), address.port);
}

// JACK2's raw MIDI driver (jackd -X alsarawmidi): "system:C-D NAME S in",
// card, device and subdevice counted from 1, NAME the device's own.
bool RawMidiDriverAlias(const std::string& alias, AlsaAddress& address)
{
    const std::string prefix = "system:";
    const std::string suffix = " in";
    if (!StartsWith(alias, prefix) || alias.size() < prefix.size() + suffix.size() ||
        alias.compare(alias.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string rest = alias.substr(prefix.size(), alias.size() - prefix.size() - suffix.size());
    const std::size_t dash = rest.find('-');
    const std::size_t firstBlank = rest.find(' ');
    const std::size_t lastBlank = rest.rfind(' ');
    if (dash == std::string::npos || firstBlank == std::string::npos || dash > firstBlank ||
        lastBlank == firstBlank)
        return false;
    int card = 0, device = 0, subdevice = 0;
    if (!Number(rest.substr(0, dash), card) || !Number(rest.substr(dash + 1, firstBlank - dash - 1), device) ||
        !Number(rest.substr(lastBlank + 1), subdevice) || card < 1 || device < 1 || subdevice < 1)
        return false;
    address.kind = AlsaAddress::Kind::RawMidi;
    address.card = card - 1;
    address.device = device - 1;
    address.subdevice = subdevice - 1;
    return true;
}

// JACK2's ALSA driver with raw MIDI (jackd -d alsa -X raw): "in hw:C,D,S
// NAME" with every character but letters and digits made '-', counted from 0.
bool LegacyRawMidiAlias(const std::string& alias, AlsaAddress& address)
{
    if (!StartsWith(alias, "in-hw-"))
        return false;
    const std::vector<std::string> parts = Split(alias.substr(6), '-');
    if (parts.size() < 3)
        return false;
    address.kind = AlsaAddress::Kind::RawMidi;
    return Number(parts[0], address.card) && Number(parts[1], address.device) && Number(parts[2], address.subdevice);
}

// A client name as JACK2's ALSA driver spells it in its sequencer aliases:
// every byte but ASCII letters, digits and "/_:()" made '-'.
std::string SeqMidiSpelling(const std::string& clientName)
{
    std::string spelled = clientName;
    for (char& c : spelled) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string("/_:()").find(c) != std::string::npos;
        if (!kept)
            c = '-';
    }
    return spelled;
}

// JACK2's ALSA driver with the sequencer (jackd -d alsa -X seq):
// "alsa_pcm:CLIENT/midi_playback_P" and "CLIENT:midi/playback_P", port
// counted from 1. It calls the ALSA ports it reads from "playback", whatever
// JACK calls them; the client is named, not numbered.
bool SeqMidiAlias(const std::string& alias, AlsaAddress& address)
{
    std::string client;
    std::string port;
    const std::string first = "alsa_pcm:";
    const std::string firstMark = "/midi_playback_";
    const std::string secondMark = ":midi/playback_";
    if (StartsWith(alias, first)) {
        const std::size_t mark = alias.rfind(firstMark);
        if (mark == std::string::npos || mark < first.size())
            return false;
        client = alias.substr(first.size(), mark - first.size());
        port = alias.substr(mark + firstMark.size());
    } else {
        const std::size_t mark = alias.rfind(secondMark);
        if (mark == std::string::npos)
            return false;
        client = alias.substr(0, mark);
        port = alias.substr(mark + secondMark.size());
    }
    int number = 0;
    if (client.empty() || !Number(port, number) || number < 1)
        return false;
    address.kind = AlsaAddress::Kind::ClientName;
    address.clientName = client;
    address.port = number - 1;
    return true;
}

// PipeWire 1.x's sequencer bridge hands its ports to JACK clients without
// aliases (unless jack.fill-aliases is set) but names each capture port
// "Midi-Bridge:[C:P] CLIENT PORT (capture)", with the sequencer address in
// front.
bool BridgePortName(const std::string& name, AlsaAddress& address)
{
    const std::size_t open = name.find(":[");
    const std::string suffix = " (capture)";
    if (open == std::string::npos || open != name.find(':') || name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::size_t close = name.find("] ", open);
    if (close == std::string::npos)
        return false;
    const std::vector<std::string> parts = Split(name.substr(open + 2, close - open - 2), ':');
    address.kind = AlsaAddress::Kind::Sequencer;
    return parts.size() == 2 && Number(parts[0], address.client) && Number(parts[1], address.port);
}

// Every ALSA address the JACK port's aliases, or its name, name.
std::vector<AlsaAddress> AddressesIn(const PortRecord& jack)
{
    std::vector<AlsaAddress> addresses;
    AlsaAddress named;
    if (BridgePortName(jack.name, named))
        addresses.push_back(named);
    for (const std::string& alias : jack.aliases) {
        AlsaAddress address;
        if (SequencerPath(alias, address) || RawMidiDriverAlias(alias, address) ||
            LegacyRawMidiAlias(alias, address) || SeqMidiAlias(alias, address))
            addresses.push_back(std::move(address));
    }
    return addresses;
}

// The kernel numbers a card's raw MIDI ports in the sequencer as
// device * 32 + subdevice (32: 256 ports shared by its 8 raw MIDI devices).
constexpr int kPortsPerRawMidiDevice = 32;

bool PointsAt(const AlsaAddress& address, const PortRecord& alsa)
{
    switch (address.kind) {
    case AlsaAddress::Kind::Sequencer:
        return alsa.client == address.client && alsa.port == address.port;
    case AlsaAddress::Kind::RawMidi:
        return alsa.card >= 0 && alsa.card == address.card &&
               alsa.port == address.device * kPortsPerRawMidiDevice + address.subdevice;
    case AlsaAddress::Kind::ClientName:
        return alsa.port == address.port && !alsa.clientName.empty() &&
               SeqMidiSpelling(alsa.clientName) == address.clientName;
    }
    return false;
}

// Whether a JACK port without a readable address says it bridges the ALSA
// sequencer all the same: a2j's ports, PipeWire's bridge (its node is
// Midi-Bridge) when its libjack fills no aliases, aliases in a bridge's format
// we can't read.
bool BridgesAlsa(const PortRecord& port)
{
    if (StartsWith(port.name, "a2j:") || StartsWith(port.name, "Midi-Bridge:"))
        return true;
    return std::any_of(port.aliases.begin(), port.aliases.end(), [](const std::string& alias) {
        return StartsWith(alias, "alsa:seq:") || StartsWith(alias, "alsa_pcm:");
    });
}

// The ALSA ports the JACK port mirrors; empty when it is a device of JACK's
// own. An address in its aliases or its name settles it; without one, a bridge's port
// mirrors whatever its name folds to (and something even when nothing
// matches), and a physical port mirrors only an ALSA port whose name it
// folds to: Bluetooth LE, FireWire and network MIDI ports are physical and
// exist only in JACK.
std::vector<std::size_t> AlsaTwins(const PortRecord& jack, const std::vector<PortRecord>& ports, bool& mirror)
{
    std::vector<std::size_t> twins;
    const std::vector<AlsaAddress> addresses = AddressesIn(jack);
    const bool bridge = addresses.empty() && BridgesAlsa(jack);
    for (std::size_t a = 0; a < ports.size(); ++a) {
        if (ports[a].source != PortSource::AlsaSequencer)
            continue;
        const bool twin = !addresses.empty()
                              ? std::any_of(addresses.begin(), addresses.end(),
                                            [&](const AlsaAddress& address) { return PointsAt(address, ports[a]); })
                              : (bridge || jack.hardware) && FoldedTwins(jack, ports[a]);
        if (twin)
            twins.push_back(a);
    }
    mirror = bridge || !twins.empty();
    return twins;
}

// text's well-formed UTF-8 characters (no overlong forms, no surrogates,
// nothing above U+10FFFF), every other byte dropped. The window's toolkit turns
// an ill-formed byte into U+FFFD and so can't find the device by its name
// again. Dropped rather than replaced: most such bytes are the head of a
// character cut at ALSA's 64-byte limit (at a name's end, or inside an ALSA
// "client: port" name), where a replacement mark would stand for bytes the
// system threw away, and one rule for every ill-formed byte is easier to
// predict than two.
std::string WholeCharacters(const std::string& text)
{
    std::string whole;
    whole.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;  // the range of the second byte
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;  // shorter forms are overlong
            else if (lead == 0xED)
                high = 0x9F;  // beyond are the surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;  // beyond is above U+10FFFF
        }
        bool wellFormed = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            wellFormed = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        }
        if (wellFormed) {
            whole.append(text, i, length);
            i += length;
        } else {
            // Only the lead goes: what follows it is looked at afresh, so a
            // character right after a cut one is kept.
            ++i;
        }
    }
    return whole;
}

// The rank of a port in the list: lower first.
int Rank(const PortRecord& port)
{
    if (port.source == PortSource::AlsaSequencer)
        return port.through ? 2 : port.hardware ? 0 : 1;
    return port.hardware ? 3 : 4;
}

}  // namespace

std::vector<ListedDevice> ListDevices(const std::vector<PortRecord>& ports, bool alsaOpened)
{
    std::vector<bool> shown(ports.size(), false);
    for (std::size_t i = 0; i < ports.size(); ++i)
        shown[i] = ports[i].source == PortSource::AlsaSequencer ? alsaOpened : true;
    if (alsaOpened) {
        for (std::size_t j = 0; j < ports.size(); ++j) {
            if (ports[j].source != PortSource::Jack)
                continue;
            bool mirror = false;
            const std::vector<std::size_t> twins = AlsaTwins(ports[j], ports, mirror);
            if (!mirror)
                continue;
            bool twinHeld = false;
            for (const std::size_t a : twins) {
                if (!ports[a].openable) {
                    twinHeld = true;
                    shown[a] = false;  // the device is reached through JACK only
                }
            }
            shown[j] = twinHeld;
        }
    }

    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (shown[i])
            order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return Rank(ports[a]) < Rank(ports[b]); });

    return NameDevices(ports, order);
}

// --- for every platform -----------------------------------------------------

std::vector<ListedDevice> NameDevices(const std::vector<PortRecord>& ports, const std::vector<std::size_t>& order)
{
    std::vector<ListedDevice> list;
    list.reserve(order.size());
    std::set<std::string> taken;
    for (const std::size_t i : order) {
        const std::string shownName = WholeCharacters(ports[i].name);
        std::string name = shownName;
        for (unsigned n = 2; taken.count(name) != 0; ++n)
            name = shownName + " (" + std::to_string(n) + ")";
        taken.insert(name);
        list.push_back({std::move(name), i});
    }
    return list;
}

std::vector<ListedDevice> ListInServiceOrder(const std::vector<PortRecord>& ports,
                                             const std::vector<PortSource>& /*answered*/)
{
    std::vector<std::size_t> order(ports.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    return NameDevices(ports, order);
}

std::vector<ListedDevice> ListLinuxDevices(const std::vector<PortRecord>& ports,
                                           const std::vector<PortSource>& answered)
{
    const bool alsaOpened =
        std::find(answered.begin(), answered.end(), PortSource::AlsaSequencer) != answered.end();
    return ListDevices(ports, alsaOpened);
}
