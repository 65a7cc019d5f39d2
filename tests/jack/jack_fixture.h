// Test helpers around a private JACK server: the server itself (through
// tools/jack/jack-server.sh), our MIDI sender as a child process, and a wait
// for a port to show up in a driver's device list.
//
// The server is JACK2's jackd, or PipeWire when the environment says
// KEYTRACE_JACK_SERVER_KIND=pipewire (and puts PipeWire's libjack first on
// LD_LIBRARY_PATH, as pw-jack does): then each test program has a PipeWire
// of its own in its own XDG_RUNTIME_DIR, which its children inherit.
#pragma once

#include "delivery_log.h"
#include "device_names.h"
#include "platform/driver.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class JackServer {
public:
    // The name is this process's own; clients of this process find the server
    // through JACK_DEFAULT_SERVER (JACK2) or XDG_RUNTIME_DIR (PipeWire), set
    // here. Throws when the libjack this process loaded is not the one of the
    // server it is to run on.
    JackServer();
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Start and Stop are idempotent; a fresh Start comes up under the same
    // name, as a server that went away and came back does.
    void Start();
    void Stop();
    // Ends the server at once (SIGKILL), as a crash would.
    void Kill();
    bool Running() const noexcept { return pid_ > 0; }
    bool PipeWire() const noexcept { return !runtimeDir_.empty(); }
    const std::string& Name() const noexcept { return name_; }
    // Cycles the server missed since it started (its log's xrun lines).
    // Always 0 on PipeWire, which logs none.
    int Xruns() const;
    // What the server wrote so far, for a failure to show.
    std::string LogText() const;

private:
    std::string name_;
    std::string runtimeDir_;  // PipeWire's socket folder, ours alone
    std::string log_;
    pid_t pid_ = 0;
};

// The server of this test program, started before the first test.
JackServer& TestServer();

// The file of the libjack mapped into this process, or empty.
std::string LoadedLibjack();

// Whether the libjack of this process is PipeWire's from 1.2 on, whose graph
// carries MIDI as UMP: an event that begins with a data byte or is an F7 of
// its own has no UMP form and never reaches the reading client (a stray
// data byte, a system-exclusive continuation sent in a cycle of its own).
bool ServerDropsEventsWithoutStatus();

// keytrace_midi_sender as a child, wrapped in `timeout`, in a process group of
// its own that ends with the object. Its output goes to a file of its own,
// copied to the test's stderr at the end: a sender that hung past its test
// would otherwise hold the test's output open, and ctest waits for the end of
// that output.
class SenderProcess {
public:
    // With "-" among args, Write feeds it messages through its stdin.
    explicit SenderProcess(const std::vector<std::string>& args);
    ~SenderProcess();
    SenderProcess(const SenderProcess&) = delete;
    SenderProcess& operator=(const SenderProcess&) = delete;

    void Write(const std::string& line);
    void CloseInput();
    // Its exit status (a signal's number + 128); waits at most timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Ends the whole group: TERM, then KILL to whatever is left after 5 s.
    void Kill();
    // The group's id (that of `timeout`, its leader).
    pid_t Group() const { return pid_; }

private:
    pid_t pid_ = 0;
    std::string log_;
    int input_ = -1;
    std::optional<int> status_;
};

// Counts devices until one is called name; its number, or none after timeout.
std::optional<UINT> WaitForDevice(MidiInDriver& driver, const std::string& name,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
// PipeWire makes a link carry data a while after it accepted it (tens of
// milliseconds on a loaded machine), and what is sent before goes nowhere. On
// an open and started input fed by sender into log: sends a probe again until
// one arrives, then a last one, and once that is in forgets everything the
// probes delivered. False when the link never came up.
bool AwaitLink(SenderProcess& sender, DeliveryLog& log);
// The probe: controller 119 on channel 16, which no test sends otherwise, as
// the sender reads it and as winmm packs it.
inline constexpr const char* kLinkProbe = "BF 77 00";
inline constexpr DWORD_PTR kLinkProbePacked = 0x0077BF;

// Runs run, a whole scenario from its own start, and again (up to three runs
// in all) when it failed and cycles were missed meanwhile. A server without a
// guarantee of its cycles (no realtime here, or a machine that stalls for tens
// of milliseconds) skips a client now and then, and what that cycle carried is
// gone for it: our input rightly says it may have lost something, and a
// scenario that expects an exact list of deliveries can't pass. JACK2 logs
// such cycles as xruns; PipeWire logs none, so a client of the test's own
// counts the cycles it was late for too. The last run's failures are the
// test's.
void RunAgainAfterXruns(const std::function<void()>& run);

// Resets and closes an input when a run ends, also one an assertion cut
// short: its queued headers are the run's locals.
class ClosedAtEnd {
public:
    ClosedAtEnd(MidiInDriver& driver, HMIDIIN handle) : driver_(driver), handle_(handle) {}
    ~ClosedAtEnd()
    {
        // Already closed by the run itself: the driver refuses the handle.
        driver_.midiInReset(handle_);
        driver_.midiInClose(handle_);
    }
    ClosedAtEnd(const ClosedAtEnd&) = delete;
    ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

private:
    MidiInDriver& driver_;
    HMIDIIN handle_;
};

// What command (run by the shell) prints, a line each, without line ends.
std::vector<std::string> CommandLines(const std::string& command);
// Our input ports in the graph, as jack_lsp lists them:
// keytrace-<pid>-<n>:midi_in.
std::vector<std::string> OurInputPorts();
// Counts devices until none is called name.
bool WaitForNoDevice(MidiInDriver& driver, const std::string& name,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
