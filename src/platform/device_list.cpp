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

bool MirrorsAlsa(const PortRecord& port)
{
    if (port.hardware || StartsWith(port.name, "a2j:"))
        return true;
    return std::any_of(port.aliases.begin(), port.aliases.end(), [](const std::string& alias) {
        return StartsWith(alias, "alsa:seq:") || StartsWith(alias, "alsa_pcm:");
    });
}

// Whether jack mirrors alsa: the ALSA port's name, folded, appears in the JACK
// port's name or in one of its aliases, folded.
bool Twins(const PortRecord& jack, const PortRecord& alsa)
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
            if (ports[j].source != PortSource::Jack || !MirrorsAlsa(ports[j]))
                continue;
            bool twinHeld = false;
            for (std::size_t a = 0; a < ports.size(); ++a) {
                if (ports[a].source == PortSource::AlsaSequencer && !ports[a].openable &&
                    Twins(ports[j], ports[a])) {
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
