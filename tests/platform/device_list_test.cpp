// The device list's rules as a table: ports as the services report them in,
// names as the user sees them out, in order.
#include "platform/device_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The defaults describe a hardware port that opens, so a case names only what differs. The address
// is made from the name, not from numbers, and client, port, card and clientName stay as
// PortRecord sets them. Cases that turn on a real address use Seq instead.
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

// JACK knows a port by its full name, so the name serves as the address too. A physical port is
// recorded as hardware; the first table expects system:midi_capture_1 ahead of sender:out although
// it is given second.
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

// The list in shown is compared as a whole with what Names returns, so a case fixes the order, the
// number of entries and each suffix, not just which ports are present.
struct Case {
    const char* what;
    std::vector<PortRecord> ports;
    bool alsaOpened;
    std::vector<std::string> shown;
};

// Keeps only the names ListDevices gives. The index that ties an entry to its port is dropped
// here, so EachEntryKeepsThePortItStandsFor calls ListDevices itself to check it.
std::vector<std::string> Names(const std::vector<PortRecord>& ports, bool alsaOpened)
{
    std::vector<std::string> names;
    for (const ListedDevice& device : ListDevices(ports, alsaOpened))
        names.push_back(device.name);
    return names;
}

// Marked as the through port but not as hardware. The mirror test builds the same port with a
// card, which makes it hardware, so the two tables cover both.
const PortRecord kThrough = Alsa("Midi Through Port-0", false, true);

TEST(DeviceList, FollowsItsRules)
{
    // In the suffix case "Keys (2)" is a device's real name, so the third port, again "Keys",
    // can't take it and moves on to "Keys (3)". In the held-port cases the alias decides:
    // "Virtual-Raw-MIDI-0-0" is "Virtual Raw MIDI 0-0" with its spaces made '-', so the JACK port
    // takes the held port's place. The alias "Keys" belongs to another port, so the held one stays
    // listed rather than vanish with no way to reach it.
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
        {"an alsa:seq: alias with no address in it still makes a mirror",
         {Alsa("Keystation 49"), Jack("Midi-Bridge:Keystation 49 capture", {"alsa:seq:Keystation 49:0"}),
          Jack("sender:out")},
         true,
         {"Keystation 49", "sender:out"}},
        {"no address in the aliases: an alsa_pcm: bridge port and a2j's go",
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
    // EXPECT rather than ASSERT, so one failing row doesn't hide the rows after it.
    for (const Case& c : cases)
        EXPECT_EQ(Names(c.ports, c.alsaOpened), c.shown) << c.what;
}

// An ALSA port as the sequencer service records it.
struct SeqPort {
    // Client and port together are the sequencer address. Client 20, port 0 shows up as
    // "client_20:capture_0" in a PipeWire alias and as "[20:0]" in a bridge port's name.
    int client;
    int port;
    std::string clientName;
    std::string portName;
    int card = -1;  // kernel clients of a card only
    // False stands for a port that the sequencer lists but that can't be opened, as when a raw
    // MIDI driver holds the card.
    bool openable = true;
};

// Builds on Alsa and then fills in the numbers that Alsa leaves out. A card number makes the port
// hardware, and the client name alone marks Midi Through, so a case gives only what the sequencer
// would report.
PortRecord Seq(const SeqPort& seq)
{
    // A port name that already starts with the client name stands alone: "Keystation 49 MIDI 1".
    // Otherwise the two are joined, so "VMPK Output" and "out" give "VMPK Output: out". A port
    // name shorter than the client name compares unequal and is joined too.
    PortRecord port = Alsa(seq.portName.compare(0, seq.clientName.size(), seq.clientName) == 0
                               ? seq.portName
                               : seq.clientName + ": " + seq.portName,
                           seq.card >= 0, seq.clientName == "Midi Through", seq.openable);
    // Replaces the address Alsa made from the name. Two clients that are both called "Keys" would
    // otherwise share one address; here they are "20:0" and "24:0".
    port.address = std::to_string(seq.client) + ":" + std::to_string(seq.port);
    port.client = seq.client;
    port.port = seq.port;
    port.card = seq.card;
    port.clientName = seq.clientName;
    return port;
}

// There is no alsaOpened here because the test passes true for each case: it asks which JACK ports
// double a port of a sequencer that did answer.
struct MirrorCase {
    const char* what;
    const char* from;  // the library, version and code that make these aliases
    std::vector<PortRecord> ports;
    std::vector<std::string> shown;
};

// A JACK port mirrors the ALSA port its aliases name by address, and only
// that one; a JACK port that names none, or one the sequencer doesn't list,
// is a device of JACK's own. The aliases are as JACK2 1.9.21 and PipeWire
// 0.3.65 (Debian 12) make them. PipeWire's libjack hands a port's object.path
// out in the first alias slot and its port.alias in the second, each only
// when set (the service keeps only filled slots); JACK2's in the order set.
// PipeWire 1.x (Debian 13) sets none by default: its bridge's port names
// carry the address.
TEST(DeviceList, AJackPortMirrorsTheAlsaPortItsAliasesAddress)
{
    // These texts are only printed when a case fails. The names and aliases in the table are
    // written out by hand after them, so a change to one calls for a change to the other.
    const char* const pipeWireBridge =
        "PipeWire 0.3.65, spa/plugins/alsa/alsa-seq-bridge.c: object.path \"alsa:seq:%s:client_%d:%s_%d\" "
        "(device, client, capture, port), port.name \"%s:(%s_%d) %s\" or, for a client name taken twice, "
        "\"%s %d:(%s_%d) %s\", port.alias client:port names; the JACK name is the node's, Midi-Bridge, "
        "before the port's";
    // Client and port name run together with nothing between them: "VMPK Output" and "out" become
    // "VMPK Outputout", which differs from the listed "VMPK Output: out". The closing "(capture)"
    // matters as well: "looper:[20:0] take" carries a listed address but lacks that ending, so it
    // stays.
    const char* const pipeWire14Bridge =
        "PipeWire 1.4.2, spa/plugins/alsa/alsa-seq-bridge.c: port.name \"[%d:%d] %s%s (%s)\" (client, port, "
        "client name, port name less a leading client name, capture) with all but letters, digits and "
        "\" /_:()[]\" made '-'; the address in front only with api.alsa.disable-longname = false (true by "
        "default); pipewire-jack/src/pipewire-jack.c fills no alias unless jack.fill-aliases is set, off by "
        "default since 0.3.71";
    // The one alias is a plain name with no address in it, so nothing ties the port to an ALSA
    // port.
    const char* const pipeWireBluetooth =
        "PipeWire 0.3.65, spa/plugins/bluez5/midi-node.c: a port.name and a port.alias and no object.path, "
        "so only the second slot; physical and terminal as a device's port";
    // The numbers count from one, the sequencer's from zero: "system:2-1 Keystation 49 1 in" is
    // card 1, device 0, subdevice 0.
    const char* const jack2RawMidi =
        "JACK2 1.9.21, linux/alsarawmidi/JackALSARawMidiPort.cpp (jackd -X alsarawmidi): alias "
        "\"system:%d-%d %s %d %s\" of card+1, device+1, the raw MIDI device's name, subdevice+1, \"in\"; "
        "ports \"system_midi:capture_N\", physical";
    // These numbers count from zero, unlike the other raw MIDI driver's. Folding turns "in
    // hw:1,0,0 Keystation 49 MIDI 1" into "in-hw-1-0-0-Keystation-49-MIDI-1", so the separators
    // between the numbers are '-' as well.
    const char* const jack2AlsaRaw =
        "JACK2 1.9.21, linux/alsa/alsa_rawmidi.c (jackd -d alsa -X raw): alias \"in hw:%d,%d,%d %s\" "
        "(card, device, subdevice, subdevice name) with all but letters and digits made '-'; "
        "ports \"system:midi_capture_N\", physical";
    // Only the client name and port are in these aliases, not the client number. "Keys & Co" has
    // three characters in a row that fold, hence "Keys---Co", and its port 1 is written as
    // playback_2.
    const char* const jack2AlsaSeq =
        "JACK2 1.9.21, linux/alsa/alsa_seqmidi.c (jackd -d alsa -X seq): aliases "
        "\"alsa_pcm:%s/midi_playback_%d\" and \"%s:midi/playback_%d\" (client name with all but letters, "
        "digits and /_:() made '-', port+1; \"playback\" is its word for ALSA ports it reads); "
        "physical when the ALSA port is hardware";
    const char* const jack2FireWire =
        "JACK2 1.9.21, linux/firewire/JackFFADODriver.cpp: MIDI ports \"firewire_pcm:%s_in\", physical, "
        "no alias";
    // The port name is the same "system:midi_capture_1" that the ALSA driver uses, but without an
    // alias. The name alone must not make a port a mirror, or a network keyboard would disappear
    // from the list.
    const char* const jack2Net =
        "JACK2 1.9.21, common/JackNetDriver.cpp (netjack2): MIDI ports \"system:midi_capture_%d\", physical; "
        "the alias it formats is set on audio ports only";

    // Openable and at 20:0, so in the cases that keep a JACK port beside it, that port stays
    // because it isn't this one's mirror.
    const PortRecord keystation = Seq({20, 0, "Keystation 49", "Keystation 49 MIDI 1", 1});
    // Card 0 makes this port hardware, and yet the expected lists put it behind the software port
    // "VMPK Output: out": being the through port outweighs being hardware.
    const PortRecord through = Seq({14, 0, "Midi Through", "Midi Through Port-0", 0});
    // A mirror goes when its ALSA twin opens; when the twin is held, the twin goes and the mirror
    // stays. Take the UM-2 case: "system:2-1 UM-2 2 in" is card 1, device 0, subdevice 1, the free
    // port 24:1, so capture_2 goes. "system:2-2 UM-2 1 in" is device 1, subdevice 0, the held port
    // 24:32, as each device takes 32 port numbers, so capture_3 stays. "system:4-1" means card 3,
    // which no listed port has, so capture_4 stays. Suffixes count only what is left: with one
    // "Keys MIDI 1" held, the other gets no number.
    const std::vector<MirrorCase> cases = {
        {"a bridge port of a keyboard and of Midi Through go",
         pipeWireBridge,
         {keystation, through,
          Jack("Midi-Bridge:Keystation 49:(capture_0) Keystation 49 MIDI 1",
               {"alsa:seq:default:client_20:capture_0", "Keystation 49:Keystation 49 MIDI 1"}, true),
          Jack("Midi-Bridge:Midi Through:(capture_0) Midi Through Port-0",
               {"alsa:seq:default:client_14:capture_0", "Midi Through:Midi Through Port-0"})},
         {"Keystation 49 MIDI 1", "Midi Through Port-0"}},
        {"two clients of one name: the held one's bridge port stays, the other's goes",
         pipeWireBridge,
         {Seq({20, 0, "Keys", "Keys MIDI 1", 1}), Seq({24, 0, "Keys", "Keys MIDI 1", 2, false}),
          Jack("Midi-Bridge:Keys 20:(capture_0) Keys MIDI 1",
               {"alsa:seq:default:client_20:capture_0", "Keys:Keys MIDI 1"}, true),
          Jack("Midi-Bridge:Keys 24:(capture_0) Keys MIDI 1",
               {"alsa:seq:default:client_24:capture_0", "Keys:Keys MIDI 1"}, true)},
         {"Keys MIDI 1", "Midi-Bridge:Keys 24:(capture_0) Keys MIDI 1"}},
        {"without aliases: the keyboard's, a program's and Midi Through's bridge ports go, by the address "
         "in their names",
         pipeWire14Bridge,
         {keystation, through, Seq({128, 0, "VMPK Output", "out"}),
          Jack("Midi-Bridge:[20:0] Keystation 49 MIDI 1 (capture)", {}, true),
          Jack("Midi-Bridge:[14:0] Midi Through Port-0 (capture)"),
          Jack("Midi-Bridge:[128:0] VMPK Outputout (capture)")},
         {"Keystation 49 MIDI 1", "VMPK Output: out", "Midi Through Port-0"}},
        {"without aliases, two clients of one name: the held one's bridge port stays, the other's goes",
         pipeWire14Bridge,
         {Seq({20, 0, "Keys", "Keys MIDI 1", 1}), Seq({24, 0, "Keys", "Keys MIDI 1", 2, false}),
          Jack("Midi-Bridge:[20:0] Keys MIDI 1 (capture)", {}, true),
          Jack("Midi-Bridge:[24:0] Keys MIDI 1 (capture)", {}, true)},
         {"Keys MIDI 1", "Midi-Bridge:[24:0] Keys MIDI 1 (capture)"}},
        {"without aliases and without the address in front (the bridge's default): Midi-Bridge's ports go "
         "by their folded names",
         pipeWire14Bridge,
         {keystation, Seq({128, 0, "VMPK Output", "out"}),
          Jack("Midi-Bridge:Keystation 49 MIDI 1 (capture)", {}, true), Jack("Midi-Bridge:VMPK Outputout (capture)")},
         {"Keystation 49 MIDI 1", "VMPK Output: out"}},
        {"a JACK program's port named like a bridge's but not a capture port stays",
         pipeWire14Bridge,
         {keystation, Jack("looper:[20:0] take")},
         {"Keystation 49 MIDI 1", "looper:[20:0] take"}},
        {"a Bluetooth LE keyboard exists only in JACK and stays",
         pipeWireBluetooth,
         {keystation, Jack("WIDI Master:in", {"WIDI Master"}, true)},
         {"Keystation 49 MIDI 1", "WIDI Master:in"}},
        {"the raw MIDI driver holds the card: JACK reaches it, the sequencer can't",
         jack2RawMidi,
         {Seq({24, 0, "Keystation 49", "Keystation 49 MIDI 1", 1, false}),
          Jack("system_midi:capture_1", {"system:2-1 Keystation 49 1 in"}, true)},
         {"system_midi:capture_1"}},
        {"each raw MIDI port to its own twin by device and subdevice; a card the sequencer lacks stays",
         jack2RawMidi,
         {Seq({24, 0, "UM-2", "UM-2 MIDI 1", 1, false}), Seq({24, 1, "UM-2", "UM-2 MIDI 2", 1}),
          Seq({24, 32, "UM-2", "UM-2 MIDI 3", 1, false}),
          Jack("system_midi:capture_1", {"system:2-1 UM-2 1 in"}, true),
          Jack("system_midi:capture_2", {"system:2-1 UM-2 2 in"}, true),
          Jack("system_midi:capture_3", {"system:2-2 UM-2 1 in"}, true),
          Jack("system_midi:capture_4", {"system:4-1 USB Keys 1 in"}, true)},
         {"UM-2 MIDI 2", "system_midi:capture_1", "system_midi:capture_3", "system_midi:capture_4"}},
        {"the ALSA driver's raw MIDI ports: held twins go, the ports stay; a free twin's port goes",
         jack2AlsaRaw,
         {Seq({24, 0, "Keystation 49", "Keystation 49 MIDI 1", 1, false}),
          Seq({28, 0, "Digital Piano", "Digital Piano MIDI 1", 2}),
          Jack("system:midi_capture_1", {"in-hw-1-0-0-Keystation-49-MIDI-1"}, true),
          Jack("system:midi_capture_2", {"in-hw-2-0-0-Digital-Piano-MIDI-1"}, true)},
         {"Digital Piano MIDI 1", "system:midi_capture_1"}},
        {"the ALSA driver's sequencer ports go, by client name and port",
         jack2AlsaSeq,
         {Seq({20, 0, "Virtual Raw MIDI 1-0", "VirMIDI 1-0", 1}), Seq({128, 1, "Keys & Co", "out"}),
          Jack("system:midi_capture_1",
               {"alsa_pcm:Virtual-Raw-MIDI-1-0/midi_playback_1", "Virtual-Raw-MIDI-1-0:midi/playback_1"}, true),
          Jack("system:midi_capture_2", {"alsa_pcm:Keys---Co/midi_playback_2", "Keys---Co:midi/playback_2"})},
         {"Virtual Raw MIDI 1-0: VirMIDI 1-0", "Keys & Co: out"}},
        {"a held sequencer port is found by its client name where its names don't fold alike",
         jack2AlsaSeq,
         {Seq({20, 0, "Virtual Raw MIDI 1-0", "VirMIDI 1-0", 1, false}),
          Jack("system:midi_capture_1",
               {"alsa_pcm:Virtual-Raw-MIDI-1-0/midi_playback_1", "Virtual-Raw-MIDI-1-0:midi/playback_1"}, true)},
         {"system:midi_capture_1"}},
        {"a FireWire keyboard exists only in JACK and stays",
         jack2FireWire,
         {keystation, Jack("firewire_pcm:MIDI 1_in", {}, true)},
         {"Keystation 49 MIDI 1", "firewire_pcm:MIDI 1_in"}},
        {"a network keyboard exists only in JACK and stays",
         jack2Net,
         {keystation, Jack("system:midi_capture_1", {}, true)},
         {"Keystation 49 MIDI 1", "system:midi_capture_1"}},
    };
    // Prints the source of the aliases along with the case, so a failure shows which program's
    // naming the rule no longer fits.
    for (const MirrorCase& c : cases)
        EXPECT_EQ(Names(c.ports, true), c.shown) << c.what << "\n  aliases from " << c.from;
}

// ALSA keeps at most 64 bytes of a name, cutting wherever the limit falls; the
// window can find a device again only by a name that is valid UTF-8.
TEST(DeviceList, NamesKeepOnlyWholeCharacters)
{
    std::string umlauts = "K";  // 1 + 32 * 2 bytes: ALSA keeps "K", 31 of them and half of the last
    for (int i = 0; i < 32; ++i)
        umlauts += "\xC3\xB6";
    const std::string cutUmlauts = umlauts.substr(0, 64);
    // "K" and 31 whole characters make 1 + 62 = 63 bytes. Byte 64 is the first half of the next
    // character and has to go.
    const std::string wholeUmlauts = umlauts.substr(0, 63);
    // Cut at 64, this keeps 62 letters and two of the last character's three bytes.
    const std::string euros = std::string(62, 'e') + "\xE2\x82\xAC";  // 65 bytes
    // 61 letters and a four-byte character make 65 bytes, so a cut at 64 leaves three of the four,
    // the longest fragment a cut can leave.
    const std::string piano = std::string(61, 'p') + "\xF0\x9F\x8E\xB9";
    // Fragments also sit in the middle of a name, as in the client name before ": Keys MIDI 1", so
    // trimming the end alone would not pass. Cleaning has to come before numbering: "Keys" with a
    // stray byte becomes a second "Keys" and so "Keys (2)". Some literals are split in two because
    // a hex escape takes in each hex digit after it, and b, d and f are hex digits.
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
    // Characters of one to four bytes, first growing and then shrinking, so that a cut falls at
    // each possible place inside each length. Together they make 21 bytes.
    const std::vector<std::string> characters = {"M", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB9", "x",
                                                 "\xF0\x9F\x8E\xB9", "\xE2\x82\xAC", "\xC3\xA4", "!"};
    std::string name;
    for (const std::string& character : characters)
        name += character;
    // Starts at one byte, which is the whole "M", so the expected name is never empty. The last
    // cut takes the full name and must lose nothing.
    for (std::size_t cut = 1; cut <= name.size(); ++cut) {
        std::string whole;
        for (const std::string& character : characters) {
            // Stops at the first character that doesn't fit rather than trying shorter ones after
            // it. With a cut at 5, "M" and the two-byte character make 3 bytes and the three-byte
            // one would make 6, so 3 bytes are expected, even though the later "x" would fit.
            if (whole.size() + character.size() > cut)
                break;
            whole += character;
        }
        EXPECT_EQ(Names({Jack(name.substr(0, cut))}, false), std::vector<std::string>{whole}) << "cut at " << cut;
    }
}

TEST(DeviceList, EachEntryKeepsThePortItStandsFor)
{
    // The JACK port comes first here and last in the list, so an entry's position and its port's
    // index differ throughout.
    const std::vector<PortRecord> ports = {Jack("b:out"), Alsa("Keys"), Alsa("Keys"), kThrough};
    const std::vector<ListedDevice> list = ListDevices(ports, true);
    // ASSERT, because the lines below index the list and a shorter one would be read past its end.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].port, 1u);
    // Both ports are called "Keys", so only the index tells them apart. Equal names keep the order
    // they came in, and the later one gets the number.
    EXPECT_EQ(list[1].port, 2u);
    EXPECT_EQ(list[1].name, "Keys (2)");
    EXPECT_EQ(list[2].port, 3u);
    EXPECT_EQ(list[3].port, 0u);
}

}  // namespace
