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

// ALSA keeps at most 64 bytes of a name, cutting wherever the limit falls; the
// window can find a device again only by a name that is valid UTF-8.
TEST(DeviceList, NamesKeepOnlyWholeCharacters)
{
    std::string umlauts = "K";  // 1 + 32 * 2 bytes: ALSA keeps "K", 31 of them and half of the last
    for (int i = 0; i < 32; ++i)
        umlauts += "\xC3\xB6";
    const std::string cutUmlauts = umlauts.substr(0, 64);
    const std::string wholeUmlauts = umlauts.substr(0, 63);
    const std::string euros = std::string(62, 'e') + "\xE2\x82\xAC";  // 65 bytes
    const std::string piano = std::string(61, 'p') + "\xF0\x9F\x8E\xB9";
    const std::vector<Case> cases = {
        {"a 64-byte ALSA name cut inside a two-byte character",
         {Alsa(cutUmlauts)},
         true,
         {wholeUmlauts}},
        {"cut inside a three- and a four-byte character",
         {Jack(euros.substr(0, 64)), Jack(piano.substr(0, 64))},
         false,
         {std::string(62, 'e'), std::string(61, 'p')}},
        {"a client name cut inside a character, then the port's",
         {Alsa("Ke\xE2\x82: Keys MIDI 1")},
         true,
         {"Ke: Keys MIDI 1"}},
        {"whole characters of every length stay, the last ones of each range too",
         {Jack("a\xC3\xB6\xE2\x82\xAC\xF0\x9F\x8E\xB9:out"), Jack("\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF:out")},
         false,
         {"a\xC3\xB6\xE2\x82\xAC\xF0\x9F\x8E\xB9:out", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF:out"}},
        {"other ill-formed bytes are dropped too: Latin-1, stray continuation, overlong, surrogate, too high",
         {Jack("Caf\xE9 Keys"), Jack("a\x80\xBF" "b"), Jack("c\xC0\xAF\xE0\x80\xAF" "d"), Jack("e\xED\xA0\x80" "f"),
          Jack("g\xF4\x90\x80\x80\xF5\xFF" "h")},
         false,
         {"Caf Keys", "ab", "cd", "ef", "gh"}},
        {"a name equal to another once cleaned gets its number",
         {Alsa("Keys"), Alsa("Keys\xC3")},
         true,
         {"Keys", "Keys (2)"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Names(c.ports, c.alsaOpened), c.shown) << c.what;
}

// Wherever a name is cut, what shows is every character that is still whole,
// and nothing else.
TEST(DeviceList, ANameCutAnywhereKeepsEveryWholeCharacter)
{
    const std::vector<std::string> characters = {"M", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB9", "x",
                                                 "\xF0\x9F\x8E\xB9", "\xE2\x82\xAC", "\xC3\xA4", "!"};
    std::string name;
    for (const std::string& character : characters)
        name += character;
    for (std::size_t cut = 1; cut <= name.size(); ++cut) {
        std::string whole;
        for (const std::string& character : characters) {
            if (whole.size() + character.size() > cut)
                break;
            whole += character;
        }
        EXPECT_EQ(Names({Jack(name.substr(0, cut))}, false), std::vector<std::string>{whole}) << "cut at " << cut;
    }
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
