// The program's device list on a machine that runs PipeWire (in the guest that
// tools/alsa-vm/run-guest.sh boots with KEYTRACE_VM_PIPEWIRE): PipeWire's
// sequencer bridge mirrors every ALSA port into JACK as a "Midi-Bridge" port,
// and the list must still show each device once, by its ALSA name, while a
// JACK keyboard that exists only in JACK, started after the bridge, shows too.
// PipeWire's own sequencer clients have no port to read from and show nothing.
#include "device_names.h"
#include "guest_peers.h"

#include "midi/midi_input.h"
#include "platform/jack/jack_library.h"
#include "platform/jack/jack_service.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// As the program's main does before anything runs.
const bool kAliasesAsked = [] {
    AskPipeWireJackForAliases();
    return true;
}();

const std::vector<std::string> kVirmidiNames = {
    "Virtual Raw MIDI 0-0: VirMIDI 0-0", "Virtual Raw MIDI 0-1: VirMIDI 0-1",
    "Virtual Raw MIDI 0-2: VirMIDI 0-2", "Virtual Raw MIDI 0-3: VirMIDI 0-3"};
const std::string kKeyboard = "kt-guest-keyboard:out";
// A sequencer port another program made (a software keyboard's): listed by its
// ALSA name, its bridge port hidden like a device's.
const std::string kAppClient = "kt-guest-app";
const std::string kAppPort = "kt-guest-app: out";

bool IsBridgePort(const std::string& name)
{
    return name.rfind("Midi-Bridge:", 0) == 0;
}

void PrintList(const char* title, const std::vector<std::string>& names)
{
    std::printf("%s (%zu):\n", title, names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        std::printf("  %zu: %s\n", i, names[i].c_str());
    std::fflush(stdout);
}

// The JACK side as the service reads it, once the bridge has mirrored the
// four VirMIDI ports (the guest is slow: PipeWire may still be starting).
std::vector<PortRecord> WaitForBridge(std::chrono::seconds timeout)
{
    std::vector<PortRecord> ports;
    const auto end = Clock::now() + timeout;
    do {
        JackService service;
        ports.clear();
        if (service.ListPorts(ports)) {
            const auto bridged = std::count_if(ports.begin(), ports.end(), [](const PortRecord& port) {
                return IsBridgePort(port.name) && port.name.find("VirMIDI") != std::string::npos;
            });
            const bool appBridged = std::any_of(ports.begin(), ports.end(), [](const PortRecord& port) {
                return IsBridgePort(port.name) && port.name.find(kAppClient) != std::string::npos;
            });
            if (bridged >= static_cast<long>(kVirmidiNames.size()) && appBridged)
                return ports;
        }
        std::this_thread::sleep_for(500ms);
    } while (Clock::now() < end);
    return ports;
}

// Every sequencer client whose name begins with "PipeWire", with whether any
// of its ports can be read from (subscribed to as a source).
std::vector<std::pair<std::string, bool>> PipeWireSequencerClients()
{
    std::vector<std::pair<std::string, bool>> found;
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
        return found;
    bool ours = false;  // the client being walked is PipeWire's
    WalkSequencer(
        seq,
        [&](snd_seq_client_info_t* client) {
            const std::string name = snd_seq_client_info_get_name(client);
            ours = name.rfind("PipeWire", 0) == 0;
            if (ours)
                found.emplace_back(name, false);
        },
        [&](snd_seq_port_info_t* port) {
            const unsigned caps = snd_seq_port_info_get_capability(port);
            if (ours && caps & SND_SEQ_PORT_CAP_READ && caps & SND_SEQ_PORT_CAP_SUBS_READ)
                found.back().second = true;
            return false;
        });
    snd_seq_close(seq);
    return found;
}

// Our MIDI sender as a JACK keyboard, reading messages from a pipe we hold.
class GuestKeyboard {
public:
    GuestKeyboard()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::vector<std::string> words = {KEYTRACE_GUEST_SENDER, "--name", "kt-guest-keyboard", "-"};
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        input_ = fds[1];
    }
    ~GuestKeyboard()
    {
        if (input_ >= 0)
            close(input_);  // the end of its input ends it
        if (pid_ > 0) {
            const auto end = Clock::now() + 10s;
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > end) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
        }
    }
    GuestKeyboard(const GuestKeyboard&) = delete;
    GuestKeyboard& operator=(const GuestKeyboard&) = delete;
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

void ExpectEachDeviceOnceAndNoBridge(const std::vector<std::string>& names)
{
    for (const std::string& virmidi : kVirmidiNames)
        EXPECT_EQ(std::count(names.begin(), names.end(), virmidi), 1) << virmidi;
    EXPECT_EQ(std::count(names.begin(), names.end(), "Midi Through Port-0"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), kAppPort), 1);
    for (const std::string& name : names) {
        EXPECT_FALSE(IsBridgePort(name)) << "a bridge port is listed: " << name;
        EXPECT_EQ(name.find("Midi-Bridge"), std::string::npos) << name;
        EXPECT_NE(name.rfind("PipeWire", 0), 0u) << "PipeWire's own sequencer client is listed: " << name;
    }
}

TEST(PipeWireGuest, EachDeviceOnceNoBridgePortAndAJackKeyboardStartedAfterTheBridge)
{
    PeerClient app(kAppClient);
    ASSERT_NE(app.Ask("port out"), "") << "no sequencer port for " << kAppClient;
    // What the JACK service reads, before the list is made of it: the bridge
    // is there, or there is nothing to hide.
    const std::vector<PortRecord> jack = WaitForBridge(120s);
    std::printf("JACK ports (%zu):\n", jack.size());
    for (const PortRecord& port : jack) {
        std::printf("  %s%s\n", port.name.c_str(), port.hardware ? " (physical)" : "");
        for (const std::string& alias : port.aliases)
            std::printf("      alias %s\n", alias.c_str());
    }
    for (const char* virmidi : {"VirMIDI 0-0", "VirMIDI 0-1", "VirMIDI 0-2", "VirMIDI 0-3", "kt-guest-app"}) {
        EXPECT_TRUE(std::any_of(jack.begin(), jack.end(), [&](const PortRecord& port) {
            return IsBridgePort(port.name) && port.name.find(virmidi) != std::string::npos;
        })) << "the bridge does not mirror " << virmidi;
    }

    const std::vector<std::pair<std::string, bool>> own = PipeWireSequencerClients();
    std::printf("PipeWire's sequencer clients (%zu):\n", own.size());
    for (const auto& [name, readable] : own)
        std::printf("  %s%s\n", name.c_str(), readable ? " (has a readable port)" : "");
    EXPECT_FALSE(own.empty()) << "the bridge made no sequencer client";
    for (const auto& [name, readable] : own)
        EXPECT_FALSE(readable) << name;

    TMidiInput input;
    MidiInDriver& driver = input.Driver();
    const std::vector<std::string> before = DeviceNames(driver);
    PrintList("list with PipeWire", before);
    ExpectEachDeviceOnceAndNoBridge(before);

    GuestKeyboard keyboard;
    ASSERT_TRUE(keyboard.Started());
    std::vector<std::string> after;
    const auto end = Clock::now() + 60s;
    do {
        after = DeviceNames(driver);
        if (std::find(after.begin(), after.end(), kKeyboard) != after.end())
            break;
        std::this_thread::sleep_for(250ms);
    } while (Clock::now() < end);
    PrintList("list with a JACK keyboard started after the bridge", after);
    EXPECT_EQ(std::count(after.begin(), after.end(), kKeyboard), 1);
    ExpectEachDeviceOnceAndNoBridge(after);
}

// The entry the list shows for a VirMIDI port is the device: what its byte
// side plays arrives there once.
TEST(PipeWireGuest, AVirmidiNoteArrivesOnceThroughItsListedEntry)
{
    TMidiInput input;
    std::vector<std::array<std::uint8_t, 3>> events;
    input.OnMidiInput = [&](TMidiInput& sender) {
        while (std::unique_ptr<TMyMidiEvent> event = sender.TakeEvent()) {
            if (!event->Loss)
                events.push_back({event->StatusByte, event->FirstData, event->SecondData});
        }
    };
    input.SetProductName(kVirmidiNames[0]);
    input.Open();
    ASSERT_EQ(input.State(), isOpen) << "Error " << input.Error();
    input.Start();
    VirmidiWriter writer;
    ASSERT_TRUE(writer.Ok());
    ASSERT_TRUE(writer.Write({0x90, 60, 100, 0x80, 60, 64}));
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end && events.size() < 2) {
        input.NotifyWindow().WaitPending(20);
        input.NotifyWindow().DispatchPending();
    }
    // Anything more would come now.
    const auto settle = Clock::now() + 500ms;
    while (Clock::now() < settle) {
        input.NotifyWindow().WaitPending(20);
        input.NotifyWindow().DispatchPending();
    }
    input.Close();
    const std::vector<std::array<std::uint8_t, 3>> expected = {{0x90, 60, 100}, {0x80, 60, 64}};
    EXPECT_EQ(events, expected);
}

}  // namespace
