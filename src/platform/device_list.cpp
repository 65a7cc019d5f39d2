#include "device_list.h"

#include <algorithm>
#include <cctype>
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

    std::vector<ListedDevice> list;
    list.reserve(order.size());
    std::set<std::string> taken;
    for (const std::size_t i : order) {
        std::string name = ports[i].name;
        for (unsigned n = 2; taken.count(name) != 0; ++n)
            name = ports[i].name + " (" + std::to_string(n) + ")";
        taken.insert(name);
        list.push_back({std::move(name), i});
    }
    return list;
}
