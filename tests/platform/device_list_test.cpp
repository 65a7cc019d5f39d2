// The device list's rules as a table: ports as the services report them in,
// names as the user sees them out, in order.
#include "platform/device_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

PortRecord Alsa(const std::string& name, bool hardware = true, bool through = false, bool openable = true)
{
    PortRecord port;
    port.source = PortSource::AlsaSequencer;
    port.address = "128:" + name;
    port.name = name;
    port.hardware = hardware;
    port.through = through;
    port.openable = openable;
    return port;
}

PortRecord Jack(const std::string& name, std::vector<std::string> aliases = {}, bool physical = false)
{
    PortRecord port;
    port.source = PortSource::Jack;
    port.address = name;
    port.name = name;
    port.aliases = std::move(aliases);
    port.hardware = physical;
    return port;
}

struct Case {
    const char* what;
    std::vector<PortRecord> ports;
    bool alsaOpened;
    std::vector<std::string> shown;
};

std::vector<std::string> Names(const std::vector<PortRecord>& ports, bool alsaOpened)
{
    std::vector<std::string> names;
    for (const ListedDevice& device : ListDevices(ports, alsaOpened))
        names.push_back(device.name);
    return names;
}

const PortRecord kThrough = Alsa("Midi Through Port-0", false, true);

TEST(DeviceList, FollowsItsRules)
{
    const std::vector<Case> cases = {
        {"nothing at all", {}, false, {}},
        {"JACK only, no sequencer: every MIDI output port, physical first",
         {Jack("sender:out"), Jack("system:midi_capture_1", {"alsa_pcm:Keys/midi_capture_1"}, true)},
         false,
         {"system:midi_capture_1", "sender:out"}},
        {"ALSA before JACK, hardware before software, Midi Through last",
         {kThrough, Alsa("Soft Synth", false), Alsa("Keystation 49"), Jack("sender:out")},
         true,
         {"Keystation 49", "Soft Synth", "Midi Through Port-0", "sender:out"}},
        {"PipeWire's mirrors of ALSA ports go",
         {Alsa("Keystation 49"), Jack("Midi-Bridge:Keystation 49 capture", {"alsa:seq:Keystation 49:0"}),
          Jack("sender:out")},
         true,
         {"Keystation 49", "sender:out"}},
        {"JACK2 bridge, a2j and physical ports go",
         {Alsa("Keystation 49"), Jack("system:midi_capture_1", {"alsa_pcm:Keystation-49/midi_capture_1"}, true),
          Jack("a2j:Keystation 49 [20] (capture): Keystation 49 MIDI 1")},
         true,
         {"Keystation 49"}},
        {"a mirror stays when its ALSA twin can't be opened, and the twin goes",
         {Alsa("Virtual Raw MIDI 0-0", true, false, false),
          Jack("system:midi_capture_1", {"alsa_pcm:Virtual-Raw-MIDI-0-0/midi_capture_1"}, true)},
         true,
         {"system:midi_capture_1"}},
        {"a mirror of another device doesn't keep a held port's JACK twin",
         {Alsa("Virtual Raw MIDI 0-0", true, false, false), Alsa("Keys"),
          Jack("system:midi_capture_2", {"alsa_pcm:Keys/midi_capture_2"}, true)},
         true,
         {"Virtual Raw MIDI 0-0", "Keys"}},
        {"when the sequencer didn't answer, mirrors are all there is",
         {Jack("system:midi_capture_1", {"alsa_pcm:Keys/midi_capture_1"}, true)},
         false,
         {"system:midi_capture_1"}},
        {"equal names get (2), (3)",
         {Alsa("Keys"), Alsa("Keys"), Alsa("Keys")},
         true,
         {"Keys", "Keys (2)", "Keys (3)"}},
        {"a suffix never takes a name already listed",
         {Alsa("Keys"), Alsa("Keys (2)"), Alsa("Keys")},
         true,
         {"Keys", "Keys (2)", "Keys (3)"}},
        {"UTF-8 and long names come through whole",
         {Jack("zw\xC3\xB6lf:out"), Jack(std::string(200, 'x') + ":out")},
         false,
         {"zw\xC3\xB6lf:out", std::string(200, 'x') + ":out"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Names(c.ports, c.alsaOpened), c.shown) << c.what;
}

TEST(DeviceList, EachEntryKeepsThePortItStandsFor)
{
    const std::vector<PortRecord> ports = {Jack("b:out"), Alsa("Keys"), Alsa("Keys"), kThrough};
    const std::vector<ListedDevice> list = ListDevices(ports, true);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].port, 1u);
    EXPECT_EQ(list[1].port, 2u);
    EXPECT_EQ(list[1].name, "Keys (2)");
    EXPECT_EQ(list[2].port, 3u);
    EXPECT_EQ(list[3].port, 0u);
}

}  // namespace
