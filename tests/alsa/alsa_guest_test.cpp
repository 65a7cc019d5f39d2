// The ALSA sequencer input on a real kernel sequencer (run in the guest that
// tools/alsa-vm/run-guest.sh boots): the list the service gives, and what the
// input component receives from the virtual raw MIDI device and from a second
// sequencer client.
#include "guest_peers.h"

#include "midi/midi_input.h"
#include "platform/alsa/alsa_sequencer_input.h"
#include "platform/alsa/alsa_sequencer_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// One event as a plain value that outlives the component's own event object, so that tests can
// compare whole lists.
struct Received {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint32_t timeStamp = 0;
    Bytes sysex;
    // Leaves timeStamp out: it differs from run to run, and a test that cares about it checks it
    // by itself.
    bool operator==(const Received& other) const
    {
        return status == other.status && data1 == other.data1 && data2 == other.data2 && sysex == other.sysex;
    }
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of events
// fails; without it the report would show raw bytes.
void PrintTo(const Received& event, std::ostream* os)
{
    char text[64];
    std::snprintf(text, sizeof text, "%02X %02X %02X", event.status, event.data1, event.data2);
    *os << text;
    if (!event.sysex.empty())
        *os << " (" << event.sysex.size() << " sysex bytes)";
}

// Data bytes a message does not have stay zero, so a program change C2 05 is Short(0xC2, 0x05) and
// compares equal only if the second data byte came as 0.
Received Short(std::uint8_t status, std::uint8_t data1 = 0, std::uint8_t data2 = 0)
{
    Received event;
    event.status = status;
    event.data1 = data1;
    event.data2 = data2;
    return event;
}

// The status is F0 and both data bytes are 0; the bytes are the whole message, with its F0 and F7
// where it has them.
Received Sysex(Bytes bytes)
{
    Received event = Short(0xF0);
    event.sysex = std::move(bytes);
    return event;
}

// The input component on the ALSA service, as the program uses it.
class Receiver {
public:
    // On the program's own driver: every Linux service, ALSA first.
    Receiver()
    {
        // Takes events until none is left, because one notification may stand for several of them.
        input_.OnMidiInput = [this](TMidiInput& sender) {
            while (std::unique_ptr<TMyMidiEvent> event = sender.TakeEvent()) {
                if (event->Loss) {
                    // A loss is kept apart from the events, marked with its place among them: a
                    // report that comes after one event gets position 1.
                    losses.emplace_back(events.size(), *event->Loss);
                    continue;
                }
                Received received = Short(event->StatusByte, event->FirstData, event->SecondData);
                received.timeStamp = event->TimeStamp;
                // Copied, because the event owns these bytes and is destroyed at the end of this
                // pass of the loop.
                if (event->SysexBytes)
                    received.sysex.assign(event->SysexBytes.get(), event->SysexBytes.get() + event->SysexSize);
                events.push_back(std::move(received));
            }
        };
        input_.OnOverflow = [this](TMidiInput&) { ++overflows; };
    }

    TMidiInput& Input() { return input_; }

    // Picks the device by name, opens and starts it.
    bool OpenAndStart(const std::string& name)
    {
        // An unknown name throws here and so fails the test, while a failed Open is read from the
        // state afterwards.
        input_.SetProductName(name);
        input_.Open();
        if (input_.State() != isOpen)
            return false;
        input_.Start();
        return true;
    }

    // Delivers notifications until count events are in, or timeout.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s)
    {
        // True means at least count events, perhaps more. Tests that need an exact number pump a
        // little longer afterwards and then compare the whole list.
        const auto end = Clock::now() + timeout;
        while (events.size() < count && Clock::now() < end)
            Pump(50ms);
        return events.size() >= count;
    }
    // Dispatches on the calling thread, which is why events and losses need no lock. A test that
    // only slept would see nothing arrive.
    void Pump(std::chrono::milliseconds period)
    {
        const auto end = Clock::now() + period;
        // The body runs before the clock is looked at, so even a period of zero dispatches once
        // what is pending.
        do {
            input_.NotifyWindow().WaitPending(10);
            input_.NotifyWindow().DispatchPending();
        } while (Clock::now() < end);
    }

    std::vector<Received> events;
    int overflows = 0;
    // Each loss report with the number of events taken before it.
    std::vector<std::pair<std::size_t, MessageLoss>> losses;

private:
    // Declared last and so destroyed first: its handlers write to the members above, which must
    // still exist while the input shuts down.
    TMidiInput input_;
};

// The name the list gives the first virtual raw MIDI port.
std::string VirmidiName()
{
    AlsaSequencerService service;
    std::vector<PortRecord> ports;
    if (service.ListPorts(ports))
        for (const PortRecord& port : ports)
            if (port.name.find("VirMIDI 0-0") != std::string::npos)
                return port.name;
    // Not a port's name, so a pick of it fails with a text that says what the machine lacks.
    return "(no VirMIDI 0-0 port)";
}

// The trailing space is part of the expected text; the tests compare the whole string.
std::string NotInstalled(const std::string& name)
{
    return "MIDI Input Device " + name + " not installed ";
}

// The window's pick of an item whose device has gone: by the item's number,
// which now names another device, then by the name the user read.
std::string PickError(TMidiInput& input, const std::string& name)
{
    // Either pick may throw and both count as the answer. "(picked)" comes back only when neither
    // did, so a wrong success shows up in the comparison as well.
    try {
        input.SetDeviceID(0);
        input.SetProductName(name);
    } catch (const EMidiInputError& error) {
        return error.what();
    }
    return "(picked)";
}

TEST(AlsaGuest, ListsReadablePortsByLastingNamesDevicesBeforeMidiThrough)
{
    // What the service reports ...
    AlsaSequencerService service;
    std::vector<PortRecord> ports;
    ASSERT_TRUE(service.ListPorts(ports));
    // The shape of a sequencer address, such as 20:0. Addresses must match it whole, names must
    // not contain it: "Virtual Raw MIDI 0-0: VirMIDI 0-0" passes, since its digits are joined by
    // hyphens and its colon is followed by a space.
    const std::regex numbers(R"(\d+:\d+)");
    std::printf("service ports (%zu):\n", ports.size());
    for (const PortRecord& port : ports) {
        std::printf("  %-40s %-6s%s%s%s\n", port.name.c_str(), port.address.c_str(), port.hardware ? " hardware" : "",
                    port.through ? " through" : "", port.openable ? "" : " not-openable");
        EXPECT_EQ(port.source, PortSource::AlsaSequencer);
        EXPECT_TRUE(std::regex_match(port.address, numbers)) << port.address;
        // Compares two truths, so it fails both when the through port is not flagged and when
        // another port is.
        EXPECT_EQ(port.through, port.name == "Midi Through Port-0") << port.name;
        EXPECT_TRUE(port.openable) << port.name;
    }

    // Repeats the listing to get a mean time, which is printed and not judged. The size check does
    // count: listing must not change what is listed.
    constexpr int kCounts = 100;
    const auto countStart = Clock::now();
    for (int i = 0; i < kCounts; ++i) {
        std::vector<PortRecord> again;
        ASSERT_TRUE(service.ListPorts(again));
        ASSERT_EQ(again.size(), ports.size());
    }
    std::printf("service count: %.3f ms each (mean of %d, emulated)\n",
                std::chrono::duration<double, std::milli>(Clock::now() - countStart).count() / kCounts, kCounts);

    // ... and the list the component's driver makes of it.
    Receiver receiver;
    MidiInDriver& driver = receiver.Input().Driver();
    // The count must come first: it takes the list that the device numbers in the loop below refer
    // to.
    const UINT count = driver.midiInGetNumDevs();
    std::vector<std::string> names;
    std::printf("guest list (%u):\n", count);
    for (UINT i = 0; i < count; ++i) {
        MidiInCaps caps;
        ASSERT_EQ(driver.midiInGetDevCaps(i, caps), MMSYSERR_NOERROR);
        std::printf("  %u: %s\n", i, caps.szPname.c_str());
        names.push_back(caps.szPname);
    }
    // The order is part of the check. The four virtual ports come first and the through port last.
    const std::vector<std::string> expected = {
        "Virtual Raw MIDI 0-0: VirMIDI 0-0", "Virtual Raw MIDI 0-1: VirMIDI 0-1", "Virtual Raw MIDI 0-2: VirMIDI 0-2",
        "Virtual Raw MIDI 0-3: VirMIDI 0-3", "Midi Through Port-0"};
    EXPECT_EQ(names, expected);
    for (const std::string& name : names) {
        EXPECT_FALSE(std::regex_search(name, numbers)) << name;
        EXPECT_EQ(name.find("Keytrace"), std::string::npos) << "our own port listed";
        // rfind with position 0 can only match at the start, so this is a prefix test: 0 means the
        // name begins with "System".
        EXPECT_NE(name.rfind("System", 0), 0u) << "System's ports are no MIDI source";
    }
}

TEST(AlsaGuest, ANoteInIsTheExactEventOut)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.OpenAndStart(VirmidiName())) << "Error " << receiver.Input().Error();
    VirmidiWriter writer;
    ASSERT_TRUE(writer.Ok());
    ASSERT_TRUE(writer.Write({0x90, 60, 100}));
    ASSERT_TRUE(receiver.WaitFor(1));
    // WaitFor returns at the first event. The extra time lets a duplicate or a stray event arrive
    // and spoil the comparison.
    receiver.Pump(200ms);
    ASSERT_EQ(receiver.events, std::vector<Received>{Short(0x90, 60, 100)});
    // Checked separately because operator== ignores the time. A stamp counted from some earlier
    // moment, such as the start of the machine, would be far above this.
    EXPECT_LT(receiver.events[0].timeStamp, 5000u) << "ms since Start";
    receiver.Input().Close();
}

TEST(AlsaGuest, ALongSystemExclusiveMessageFillsTheBuffersInTurn)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.OpenAndStart(VirmidiName()));
    Bytes message(10000);
    message.front() = 0xF0;
    // The remainder keeps the high bit clear, since a data byte of 0x80 or more would be read as a
    // status byte and end the message. The loop fills positions 1 to 9998, between F0 and F7.
    for (std::size_t i = 1; i + 1 < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i % 0x80);
    message.back() = 0xF7;
    VirmidiWriter writer;
    ASSERT_TRUE(writer.Write(message));
    ASSERT_TRUE(receiver.WaitFor(3));
    receiver.Pump(200ms);
    ASSERT_EQ(receiver.events.size(), 3u);
    // 10000 bytes over buffers of 4096: two full ones, then 10000 - 8192 = 1808.
    const std::size_t sizes[] = {4096, 4096, 1808};
    Bytes joined;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(receiver.events[i].status, 0xF0);
        EXPECT_EQ(receiver.events[i].sysex.size(), sizes[i]);
        joined.insert(joined.end(), receiver.events[i].sysex.begin(), receiver.events[i].sysex.end());
    }
    // The sizes alone would not show bytes repeated, swapped or lost at a buffer's edge; the
    // joined bytes do.
    EXPECT_EQ(joined, message);
    receiver.Input().Close();
}

// The bytes written in one go and the events that must come of them, in order.
struct KindCase {
    const char* name;
    Bytes sent;
    std::vector<Received> expected;
};

// All cases run through one open input, one after the other. Each begins with a status byte of its
// own, so none leans on the running status the previous one left. With running status, 91 3C 64 3E
// 65 must come out as two full messages, the second with 91 put back.
TEST(AlsaGuest, EveryMessageKindArrivesWithItsOwnStatusByte)
{
    const KindCase cases[] = {
        {"note on", {0x90, 0x3C, 0x64}, {Short(0x90, 0x3C, 0x64)}},
        {"note on, running status", {0x91, 0x3C, 0x64, 0x3E, 0x65}, {Short(0x91, 0x3C, 0x64), Short(0x91, 0x3E, 0x65)}},
        {"note on, velocity 0", {0x90, 0x3C, 0x00}, {Short(0x90, 0x3C, 0x00)}},
        {"note off", {0x80, 0x3C, 0x40}, {Short(0x80, 0x3C, 0x40)}},
        {"key pressure", {0xA5, 0x3C, 0x22}, {Short(0xA5, 0x3C, 0x22)}},
        {"controller, running status", {0xB1, 0x07, 0x64, 0x0A, 0x40}, {Short(0xB1, 0x07, 0x64), Short(0xB1, 0x0A, 0x40)}},
        {"program change, running status", {0xC2, 0x05, 0x06}, {Short(0xC2, 0x05), Short(0xC2, 0x06)}},
        {"channel pressure", {0xD3, 0x40}, {Short(0xD3, 0x40)}},
        {"pitch bend", {0xE4, 0x01, 0x40}, {Short(0xE4, 0x01, 0x40)}},
        {"time code quarter frame", {0xF1, 0x21}, {Short(0xF1, 0x21)}},
        {"song position", {0xF2, 0x10, 0x20}, {Short(0xF2, 0x10, 0x20)}},
        {"song select", {0xF3, 0x05}, {Short(0xF3, 0x05)}},
        {"tune request", {0xF6}, {Short(0xF6)}},
        {"start, continue, stop", {0xFA, 0xFB, 0xFC}, {Short(0xFA), Short(0xFB), Short(0xFC)}},
        {"system reset", {0xFF}, {Short(0xFF)}},
        // The component's callback drops these two; what follows passes.
        {"clock and active sensing", {0xF8, 0xFE, 0x90, 0x40, 0x01}, {Short(0x90, 0x40, 0x01)}},
        {"short system exclusive", {0xF0, 0x7D, 0x01, 0xF7}, {Sysex({0xF0, 0x7D, 0x01, 0xF7})}},
        {"clock inside system exclusive", {0xF0, 0x7D, 0xF8, 0x02, 0xF7, 0x90, 0x41, 0x02},
         {Sysex({0xF0, 0x7D, 0x02, 0xF7}), Short(0x90, 0x41, 0x02)}},
    };
    Receiver receiver;
    ASSERT_TRUE(receiver.OpenAndStart(VirmidiName()));
    VirmidiWriter writer;
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the events of the case before would be compared again.
        receiver.events.clear();
        ASSERT_TRUE(writer.Write(c.sent));
        // The result is left unchecked on purpose of the comparison below, which shows the events
        // that did come; a failed wait would only say that some did not.
        receiver.WaitFor(c.expected.size(), 3s);
        receiver.Pump(100ms);
        EXPECT_EQ(receiver.events, c.expected);
    }
    receiver.Input().Close();
}

TEST(AlsaGuest, AStatusByteEndsASystemExclusiveMessageWhatWasGatheredComesFirst)
{
    // The kernel hands a long message on in pieces; what it passed on before
    // the interruption is given back, then the new message.
    Receiver receiver;
    ASSERT_TRUE(receiver.OpenAndStart(VirmidiName()));
    // F0 and 599 data bytes with no F7, then a note on whose status byte breaks the message off.
    Bytes sent(600, 0x11);
    sent.front() = 0xF0;
    sent.insert(sent.end(), {0x90, 0x3C, 0x64});
    VirmidiWriter writer;
    ASSERT_TRUE(writer.Write(sent));
    ASSERT_TRUE(receiver.WaitFor(2));
    receiver.Pump(200ms);
    for (const Received& event : receiver.events) {
        std::printf("interrupted: ");
        PrintTo(event, &std::cout);
        std::printf("\n");
    }
    ASSERT_EQ(receiver.events.size(), 2u);
    const Received& gathered = receiver.events[0];
    EXPECT_EQ(gathered.status, 0xF0);
    ASSERT_FALSE(gathered.sysex.empty());
    // How much was passed on before the break is not fixed, so the test asks for a non-empty
    // prefix of at most the 600 bytes sent and not for an exact size.
    EXPECT_LE(gathered.sysex.size(), 600u);
    EXPECT_TRUE(std::equal(gathered.sysex.begin(), gathered.sysex.end(), sent.begin())) << "a prefix of what was sent";
    EXPECT_EQ(receiver.events[1], Short(0x90, 0x3C, 0x64));
    receiver.Input().Close();
}

TEST(AlsaGuest, AtStopTheBufferBeingFilledComesBackWithWhatItHolds)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.OpenAndStart(VirmidiName()));
    Bytes begun(300, 0x22);
    begun.front() = 0xF0;
    VirmidiWriter writer;
    // Begins a message and leaves it open: 300 bytes are well below a 4096-byte buffer, so neither
    // a full buffer nor an F7 gives it back.
    ASSERT_TRUE(writer.Write(begun));
    receiver.Pump(500ms);
    EXPECT_TRUE(receiver.events.empty()) << "a message under way stays in its buffer";
    receiver.Input().Stop();
    // The buffer is handed back through the same notifications as any event, so the test has to
    // pump after Stop to see it.
    ASSERT_TRUE(receiver.WaitFor(1));
    ASSERT_EQ(receiver.events.size(), 1u);
    // Refers into events and is good only until the list is cleared below.
    const Bytes& held = receiver.events[0].sysex;
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(std::equal(held.begin(), held.end(), begun.begin())) << "a prefix of what was sent";

    // The rest of that message, after Start again, has no beginning: dropped.
    receiver.events.clear();
    receiver.Input().Start();
    // 22 22 F7 finishes the message begun before Stop and must give no event. The note behind it
    // shows that the input has found its place in the stream again.
    ASSERT_TRUE(writer.Write({0x22, 0x22, 0xF7, 0x90, 0x30, 0x31}));
    ASSERT_TRUE(receiver.WaitFor(1));
    receiver.Pump(200ms);
    EXPECT_EQ(receiver.events, std::vector<Received>{Short(0x90, 0x30, 0x31)});
    receiver.Input().Close();
}

// Driver level: what the input hands to its callback, recorded on the reader
// thread; a gate lets a test hold the reader inside the callback.
struct CallbackLog {
    // Guards calls and gateOpen, which the reader thread and the test both use.
    std::mutex mutex;
    std::condition_variable changed;
    // Message and first parameter of each call, in order of arrival. The time stamp is dropped.
    std::vector<std::pair<UINT, DWORD_PTR>> calls;
    bool gateOpen = true;

    // Static, to fit a plain callback pointer; the log's address travels in instance.
    static void CALLBACK Callback(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
    {
        auto* log = reinterpret_cast<CallbackLog*>(instance);
        std::unique_lock lock(log->mutex);
        // Waiting gives up the mutex, so SetGate can take it while the reader stands here. The
        // call is recorded only after the gate opens.
        log->changed.wait(lock, [log] { return log->gateOpen; });
        log->calls.emplace_back(message, param1);
        // One condition variable serves both the gate and the count, so all waiters are woken and
        // each checks its own condition.
        log->changed.notify_all();
    }
    // Counts calls of every kind, loss reports included, and not only notes.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return calls.size() >= count; });
    }
    void SetGate(bool open)
    {
        std::lock_guard lock(mutex);
        gateOpen = open;
        changed.notify_all();
    }
};

// The service opens by address and name together, so the address is looked up afresh for the exact
// name. Without such a port the result is empty.
std::string VirmidiAddress(AlsaSequencerService& service, const std::string& name)
{
    std::vector<PortRecord> ports;
    service.ListPorts(ports);
    for (const PortRecord& port : ports)
        if (port.name == name)
            return port.address;
    return "";
}

TEST(AlsaGuest, ClockAndActiveSensingAreHandedToTheCallback)
{
    AlsaSequencerService service;
    // Declared before the input so that it outlives it: the reader thread writes here through the
    // address given to Open.
    CallbackLog log;
    std::unique_ptr<ServiceInput> input;
    const std::string name = VirmidiName();
    ASSERT_EQ(service.Open(VirmidiAddress(service, name), name, nullptr, &CallbackLog::Callback,
                           reinterpret_cast<DWORD_PTR>(&log), input),
              MMSYSERR_NOERROR);
    ASSERT_EQ(input->Start(), MMSYSERR_NOERROR);
    VirmidiWriter writer;
    ASSERT_TRUE(writer.Write({0xF8, 0xFE}));
    ASSERT_TRUE(log.WaitFor(2));
    // The component's callback filters these two out, so only at this level can they be seen. Each
    // is a single byte, alone in the low byte of the parameter.
    EXPECT_EQ(log.calls, (std::vector<std::pair<UINT, DWORD_PTR>>{{MIM_DATA, 0xF8}, {MIM_DATA, 0xFE}}));
    EXPECT_EQ(input->Close(), MMSYSERR_NOERROR);
}

// The order matters: close the gate, send one note to bring the reader to it, give it time to
// arrive, and only then send the flood. A reader not yet held would go on emptying the pool.
TEST(AlsaGuest, WhatTheSequencerDropsIsReportedAsAnOverflow)
{
    // The reader is held inside the callback while notes pour in: the kernel
    // fills our input pool, empties it, and says so at the next read.
    AlsaSequencerService service;
    CallbackLog log;
    std::unique_ptr<ServiceInput> input;
    const std::string name = VirmidiName();
    ASSERT_EQ(service.Open(VirmidiAddress(service, name), name, nullptr, &CallbackLog::Callback,
                           reinterpret_cast<DWORD_PTR>(&log), input),
              MMSYSERR_NOERROR);
    ASSERT_EQ(input->Start(), MMSYSERR_NOERROR);
    VirmidiWriter writer;
    log.SetGate(false);
    ASSERT_TRUE(writer.Write({0x90, 1, 1}));
    std::this_thread::sleep_for(300ms);  // the reader is now waiting at the gate
    Bytes flood;
    // 5000 notes, which with the one that holds the reader makes the 5001 counted below.
    for (int i = 0; i < 5000; ++i)
        flood.insert(flood.end(), {0x90, static_cast<std::uint8_t>(i & 0x7F), 1});
    // Written from a second thread, so that a write that blocks cannot keep this one from opening
    // the gate.
    std::thread pour([&] { writer.Write(flood); });
    std::this_thread::sleep_for(2s);
    log.SetGate(true);
    // flood and writer are used by that thread until here.
    pour.join();
    std::this_thread::sleep_for(1s);
    std::size_t lost = 0, notes = 0;
    {
        std::lock_guard lock(log.mutex);
        for (const auto& [message, param1] : log.calls) {
            // Each comparison adds 1 or 0.
            lost += message == MIM_KEYTRACE_INPUTLOST;
            notes += message == MIM_DATA;
        }
    }
    std::printf("flood: %zu notes delivered of 5001, %zu loss reports\n", notes, lost);
    EXPECT_GE(lost, 1u);
    // Shows that notes really were dropped, without which a loss report would prove nothing.
    EXPECT_LT(notes, 5001u);
    EXPECT_EQ(input->Close(), MMSYSERR_NOERROR);
}

TEST(AlsaGuest, APortReplacedBetweenCountAndOpenIsNotOpenedInItsPlace)
{
    PeerClient peer("Keytrace Probe");
    // The peer answers with the number its new port got. The test relies on these numbers to know
    // when one is given out again.
    ASSERT_EQ(peer.Ask("port pad"), "0");
    Receiver receiver;
    receiver.Input().SetProductName("Keytrace Probe: pad");
    // Gone, and its number given to another port before the open.
    ASSERT_EQ(peer.Ask("remove 0"), "ok");
    // The address is now the one that was picked, under another name. Only the name check at the
    // open can tell the two ports apart.
    ASSERT_EQ(peer.Ask("port other"), "0");
    receiver.Input().Open();
    EXPECT_EQ(receiver.Input().State(), isClosed);
    EXPECT_EQ(receiver.Input().Error(), MIDIERR_NODEVICE);
    // The name is no longer in a fresh list either, so picking it again is refused with the
    // message the user sees.
    EXPECT_EQ(PickError(receiver.Input(), "Keytrace Probe: pad"), NotInstalled("Keytrace Probe: pad"));

    // Still there at the open: it opens, and it is the one that was picked.
    ASSERT_EQ(peer.Ask("port pad"), "1");
    ASSERT_TRUE(receiver.OpenAndStart("Keytrace Probe: pad"));
    // Port, note and velocity. This one goes out of "other", to which we are not connected, so
    // only note 51 from port 1 may arrive.
    ASSERT_EQ(peer.Ask("note 0 50 50"), "ok");
    ASSERT_EQ(peer.Ask("note 1 51 51"), "ok");
    ASSERT_TRUE(receiver.WaitFor(1));
    receiver.Pump(200ms);
    EXPECT_EQ(receiver.events, std::vector<Received>{Short(0x90, 51, 51)});
    receiver.Input().Close();
}

TEST(AlsaGuest, TheOpenedPortGoingAwayEndsDeliveryAndTheNextPickSaysNotInstalled)
{
    PeerClient peer("Keytrace Probe");
    ASSERT_EQ(peer.Ask("port pad"), "0");
    Receiver receiver;
    ASSERT_TRUE(receiver.OpenAndStart("Keytrace Probe: pad"));
    ASSERT_EQ(peer.Ask("note 0 60 1"), "ok");
    ASSERT_TRUE(receiver.WaitFor(1));
    ASSERT_EQ(peer.Ask("remove 0"), "ok");
    // Lets the news of the removal arrive before the number is used again.
    receiver.Pump(300ms);
    // A new port under the old number is another device.
    ASSERT_EQ(peer.Ask("port pad again"), "0");
    ASSERT_EQ(peer.Ask("note 0 61 2"), "ok");
    receiver.Pump(500ms);
    EXPECT_EQ(receiver.events, std::vector<Received>{Short(0x90, 60, 1)}) << "nothing invented";
    // Said once, after what came before it.
    ASSERT_EQ(receiver.losses.size(), 1u);
    // Position 1: the note received before the port went stands ahead of the report.
    EXPECT_EQ(receiver.losses[0].first, 1u);
    EXPECT_TRUE(receiver.losses[0].second.deviceGone);
    receiver.Input().Close();
    EXPECT_EQ(receiver.Input().State(), isClosed);
    EXPECT_EQ(PickError(receiver.Input(), "Keytrace Probe: pad"), NotInstalled("Keytrace Probe: pad"));
}

TEST(AlsaGuest, AnotherClientCanNeitherConnectToOurPortNorFeedIt)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.OpenAndStart(VirmidiName()));
    PeerClient peer("Keytrace Intruder");
    ASSERT_EQ(peer.Ask("port intruder"), "0");
    // Asks for our port's address as another client sees it; "none" would mean that there is
    // nothing to connect to and the refusal below would be empty.
    const std::string ours = peer.Ask("find Keytrace input");
    ASSERT_NE(ours, "none");
    // A prefix test, since the peer may add a reason after "refused".
    EXPECT_EQ(peer.Ask("connect 0 " + ours).rfind("refused", 0), 0u);
    // An event addressed straight to our port, with no connection. The peer's send itself
    // succeeds, so whether it got in shows only at the receiver.
    ASSERT_EQ(peer.Ask("direct 0 " + ours + " 61"), "ok");
    VirmidiWriter writer;
    // A note by the proper way, sent after the other. Its arrival alone shows that the input was
    // listening while 61 stayed out.
    ASSERT_TRUE(writer.Write({0x90, 62, 62}));
    ASSERT_TRUE(receiver.WaitFor(1));
    receiver.Pump(300ms);
    EXPECT_EQ(receiver.events, std::vector<Received>{Short(0x90, 62, 62)});
    receiver.Input().Close();
}

TEST(AlsaGuest, TenThousandNumberedNotesArriveInOrderOrTheLossIsReported)
{
    constexpr int kNotes = 10000;
    Receiver receiver;
    ASSERT_TRUE(receiver.OpenAndStart(VirmidiName()));
    Bytes notes;
    // Spreads the number over both data bytes: the low seven bits in the first, the rest plus 1 in
    // the second, so that the velocity is never 0, which would mean note off. Note 9999 is 78 *
    // 128 + 15 and goes out as 15, 79.
    for (int i = 0; i < kNotes; ++i)
        notes.insert(notes.end(), {0x90, static_cast<std::uint8_t>(i & 0x7F), static_cast<std::uint8_t>((i >> 7) + 1)});
    VirmidiWriter writer;
    const auto start = Clock::now();
    // The test thread has to pump while the notes are being written, or the events would pile up
    // behind it.
    std::thread pour([&] { writer.Write(notes); });
    // Until all are in, or nothing more came for two seconds.
    std::size_t seen = 0;
    auto lastChange = Clock::now();
    // Waiting for the full count alone would never end after a loss. The pause is measured from
    // the last arrival, so a slow but steady stream is not cut off.
    while (receiver.events.size() < kNotes && Clock::now() - lastChange < 2s) {
        receiver.Pump(50ms);
        if (receiver.events.size() != seen) {
            seen = receiver.events.size();
            lastChange = Clock::now();
        }
    }
    pour.join();
    // After a loss this includes the two idle seconds that ended the loop.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Every gap in the numbers has a loss report in it, and every report
    // stands at a gap.
    std::vector<std::size_t> gaps;
    // One before the first number, so that a stream starting at 0 has no gap. If 0, 1 and 5
    // arrive, the 5 at index 2 is above 1 + 1 and the gap is noted as 2, the same position a loss
    // report after two events gets.
    int previous = -1;
    bool ordered = true;
    for (std::size_t i = 0; i < receiver.events.size(); ++i) {
        const Received& event = receiver.events[i];
        const int number = event.data1 | ((event.data2 - 1) << 7);
        ordered = ordered && event.status == 0x90 && number > previous;
        if (number > previous + 1)
            gaps.push_back(i);
        previous = number;
    }
    // Notes lost at the very end have no later event to show them, so their gap stands behind the
    // last event.
    if (previous < kNotes - 1)
        gaps.push_back(receiver.events.size());
    std::vector<std::size_t> said;
    // Several reports may fall into one gap. Those at the same position count once, to match the
    // single entry in gaps.
    for (const auto& [before, loss] : receiver.losses) {
        if (said.empty() || said.back() != before)
            said.push_back(before);
    }
    std::printf("numbered notes: %zu of %d delivered in %.2f s, %zu gaps, %zu loss reports\n",
                receiver.events.size(), kNotes, seconds, gaps.size(), receiver.losses.size());
    EXPECT_TRUE(ordered);
    EXPECT_EQ(said, gaps) << "notes lost without a word, or a loss said where none was";
    receiver.Input().Close();
}

}  // namespace

namespace {

TEST(AlsaGuest, TenThousandNumberedNotesAtTheCallbackArriveInOrderOrTheLossIsReported)
{
    // The same stream with no ring behind the input: what the sequencer itself
    // keeps and drops.
    constexpr int kNotes = 10000;
    AlsaSequencerService service;
    CallbackLog log;
    std::unique_ptr<ServiceInput> input;
    const std::string name = VirmidiName();
    ASSERT_EQ(service.Open(VirmidiAddress(service, name), name, nullptr, &CallbackLog::Callback,
                           reinterpret_cast<DWORD_PTR>(&log), input),
              MMSYSERR_NOERROR);
    // Room for a burst: the largest input pool the kernel grants.
    auto* alsa = dynamic_cast<AlsaSequencerInput*>(input.get());
    ASSERT_NE(alsa, nullptr);
    EXPECT_EQ(alsa->InputPool(), 2000);
    ASSERT_EQ(input->Start(), MMSYSERR_NOERROR);
    Bytes notes;
    for (int i = 0; i < kNotes; ++i)
        notes.insert(notes.end(), {0x90, static_cast<std::uint8_t>(i & 0x7F), static_cast<std::uint8_t>((i >> 7) + 1)});
    VirmidiWriter writer;
    const auto start = Clock::now();
    // No second thread is needed here: the callback runs on the reader thread, and the test has
    // nothing to pump.
    ASSERT_TRUE(writer.Write(notes));
    // The result is not checked. If notes are lost the wait may run its full five seconds, and the
    // counts below then decide.
    log.WaitFor(kNotes, 5s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t delivered = 0, lost = 0;
    int previous = -1;
    bool ordered = true;
    {
        // The input is still open, so the reader may yet add calls while this loop runs.
        std::lock_guard lock(log.mutex);
        for (const auto& [message, packed] : log.calls) {
            if (message == MIM_KEYTRACE_INPUTLOST) {
                ++lost;
                continue;
            }
            ++delivered;
            // The short message is packed with its status in the low byte and the data bytes above
            // it. Note 300 is 2 * 128 + 44 and arrives as 0x032C90: 0x2C is 44, 3 - 1 is 2, and
            // together they give 300 again.
            const int number = static_cast<int>((packed >> 8) & 0x7F) | ((static_cast<int>((packed >> 16) & 0x7F) - 1) << 7);
            ordered = ordered && message == MIM_DATA && (packed & 0xFF) == 0x90 && number > previous;
            previous = number;
        }
    }
    std::printf("numbered notes at the callback: %zu of %d delivered in %.2f s, %zu loss reports\n", delivered,
                kNotes, seconds, lost);
    EXPECT_TRUE(ordered);
    // Weaker than the test through the component: a shortfall needs at least one report, but where
    // the reports stand is not compared with the gaps.
    if (delivered < static_cast<std::size_t>(kNotes)) {
        EXPECT_GT(lost, 0u) << "notes lost without a word";
    }
    EXPECT_EQ(input->Close(), MMSYSERR_NOERROR);
}

}  // namespace
