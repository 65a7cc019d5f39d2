// Our own JACK input where only a scripted libjack call (jack_seams.h) makes
// the case happen on demand: a connect that fails at the worst moment,
// aliases read as PipeWire's libjack hands them out, a connection that
// PipeWire's libjack shows its clients only some time after accepting it,
// and another client's connection to our port that stays for many cycles.
#include "cycle_sender.h"
#include "jack_fixture.h"
#include "jack_seams.h"

#include "delivery_log.h"

#include "platform/driver.h"
#include "platform/jack/jack_clients.h"
#include "platform/jack/jack_service.h"

#include <gtest/gtest.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A JACK client of this process with MIDI ports of its own, active.
class OwnClient {
public:
    OwnClient(const std::string& name, const std::vector<std::pair<std::string, unsigned long>>& ports)
    {
        client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
        if (client_ == nullptr)
            return;
        for (const auto& [port, flags] : ports)
            jack_port_register(client_, port.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~OwnClient()
    {
        if (client_ != nullptr)
            jack_client_close(client_);
    }
    OwnClient(const OwnClient&) = delete;
    OwnClient& operator=(const OwnClient&) = delete;

    bool Open() const noexcept { return client_ != nullptr; }

private:
    jack_client_t* client_ = nullptr;
};

// Whether another thread of this process sleeps in the kernel waiting for the
// mutex at address (a contended std::mutex waits in futex on its first word).
bool SomeThreadWaitsFor(const void* address)
{
    const long self = syscall(SYS_gettid);
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        if (task.path().filename() == std::to_string(self))
            continue;
        std::ifstream file(task.path() / "syscall");
        long number = -1;
        std::string first;
        if (!(file >> number >> first) || number != SYS_futex)
            continue;
        if (std::strtoull(first.c_str(), nullptr, 16) == reinterpret_cast<std::uintptr_t>(address))
            return true;
    }
    return false;
}

// Once our client is active, JACK tells it of every connection in the graph,
// and its guard thread then waits for the JACK lock, which the open holds. A
// connect that fails right then must not leave the open waiting for the guard.
TEST(JackSeams, AConnectThatFailsWhileTheGuardWaitsReturnsAtOnce)
{
    SenderProcess source({"--name", "kt-failing", "-"});
    SenderProcess other({"--name", "kt-other", "-"});
    OwnClient elsewhere("kt-elsewhere", {{"in", JackPortIsInput}});
    ASSERT_TRUE(elsewhere.Open());
    auto driver = CreatePlatformDriver();
    const std::optional<UINT> device = WaitForDevice(*driver, "kt-failing:out");
    ASSERT_TRUE(device);
    ASSERT_TRUE(WaitForDevice(*driver, "kt-other:out"));

    std::atomic<bool> guardWaited{false};
    ScriptNextConnect([&](jack_client_t* client, const char*, const char*) {
        // A connection elsewhere, then the failure once the guard is held up.
        if (RealJackConnect(client, "kt-other:out", "kt-elsewhere:in") != 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!SomeThreadWaitsFor(&JackLock()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        guardWaited = SomeThreadWaitsFor(&JackLock());
        return -1;
    });
    DeliveryLog log;
    auto opening = std::async(std::launch::async, [&] {
        HMIDIIN handle = nullptr;
        return driver->midiInOpen(&handle, *device, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION);
    });
    if (opening.wait_for(20s) != std::future_status::ready) {
        // The open and the guard wait for each other for good: nothing here
        // can end them, and the exit would wait for them too.
        std::fprintf(stderr, "the failed open never returned\n");
        TestServer().Stop();
        std::_Exit(1);
    }
    EXPECT_TRUE(guardWaited) << "the guard never waited for the JACK lock: the case was not made";
    EXPECT_EQ(opening.get(), MIDIERR_NODEVICE);
}

// PipeWire's libjack (0.3.65) writes the first alias slot from the node's
// path and the second from the port's alias, each only when it has one, and
// returns how many it wrote; JACK2 writes them in order. Scripted here the
// PipeWire way over ports of our own: each record carries exactly the aliases
// of its port, whatever the port before it had.
TEST(JackSeams, EachPortHasOnlyItsOwnAliasesAsPipeWireHandsThemOut)
{
    struct Port {
        std::string name;
        std::string path;   // the first slot, or empty
        std::string alias;  // the second slot, or empty
        std::vector<std::string> expected;
    };
    const std::vector<Port> table = {
        {"bridge",
         "alsa:seq:default:client_20:capture_0",
         "Midi-Bridge:Keystation 49 (capture)",
         {"alsa:seq:default:client_20:capture_0", "Midi-Bridge:Keystation 49 (capture)"}},
        {"plain", "", "kt-aliases:plain", {"kt-aliases:plain"}},
        {"path-only", "kt node path", "", {"kt node path"}},
        {"alias-after-path", "", "second only", {"second only"}},
        {"none", "", "", {}},
    };
    std::vector<std::pair<std::string, unsigned long>> ports;
    for (const Port& port : table)
        ports.emplace_back(port.name, JackPortIsOutput);
    OwnClient client("kt-aliases", ports);
    ASSERT_TRUE(client.Open());

    ScriptAliases([&](const jack_port_t* port, char* const aliases[2]) {
        const std::string name = jack_port_name(port);
        for (const Port& scripted : table) {
            if (name != "kt-aliases:" + scripted.name)
                continue;
            int written = 0;
            if (!scripted.path.empty()) {
                std::strcpy(aliases[0], scripted.path.c_str());
                ++written;
            }
            if (!scripted.alias.empty()) {
                std::strcpy(aliases[1], scripted.alias.c_str());
                ++written;
            }
            return written;
        }
        return RealJackPortGetAliases(port, aliases);
    });
    JackService service;
    std::vector<PortRecord> records;
    const bool listed = service.ListPorts(records);
    ScriptAliases(nullptr);
    ASSERT_TRUE(listed);

    std::vector<std::string> order;
    for (const PortRecord& record : records) {
        for (const Port& port : table) {
            if (record.name == "kt-aliases:" + port.name) {
                order.push_back(port.name);
                EXPECT_EQ(record.aliases, port.expected) << record.name;
            }
        }
    }
    // Listed in the order registered, so each port follows the one before it
    // in the table.
    std::vector<std::string> registered;
    for (const Port& port : table)
        registered.push_back(port.name);
    EXPECT_EQ(order, registered);
}

// Needs JACK2 (the fixture's jackd): its libjack, at a client open after a
// shutdown, frees every client of the process that is still open, whether or
// not that client's shutdown callback has run yet. Each client's thread
// reports its own shutdown, in no order; here one of them is held back for
// good. Then what the window does after a crash: the list opens, the device
// is picked again if it is still listed (the old one is closed first, then
// the picked one opened), and the list opens again.
// Under the address sanitizer (the asan preset), a client used or closed
// after JACK2 freed it is a report.
TEST(JackSeams, EveryClientOfADeadServerIsClosedBeforeTheNextOpen)
{
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> held;
    };
    // JackClientName: keytrace-<pid>-list<n> lists, keytrace-<pid>-<n> reads.
    const std::string ours = "keytrace-" + std::to_string(getpid()) + "-";
    const std::vector<Case> cases = {
        {"the listing client's shutdown comes late",
         [&](const std::string& name) { return name.rfind(ours + "list", 0) == 0; }},
        {"the open device's shutdown comes late",
         [&](const std::string& name) { return name.rfind(ours, 0) == 0 && name.rfind(ours + "list", 0) != 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer().Start();
        SenderProcess sender({"--name", "kt-late", "-"});
        auto driver = CreatePlatformDriver();
        const std::optional<UINT> device = WaitForDevice(*driver, "kt-late:out");
        ASSERT_TRUE(device);
        DeliveryLog log;
        HMIDIIN handle = nullptr;
        ASSERT_EQ(driver->midiInOpen(&handle, *device, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);

        HoldBackShutdowns(c.held);
        const int reported = ShutdownsReported();
        TestServer().Kill();
        // Both clients' threads have seen the server go: the lister's and the
        // device's.
        const bool bothReported = WaitForShutdowns(reported + 2, 10000);

        const std::vector<std::string> listed = DeviceNames(*driver);
        EXPECT_EQ(driver->midiInClose(handle), MMSYSERR_NOERROR);
        const auto shown = std::find(listed.begin(), listed.end(), "kt-late:out");
        if (shown != listed.end()) {
            HMIDIIN again = nullptr;
            const auto picked = static_cast<UINT>(shown - listed.begin());
            if (driver->midiInOpen(&again, picked, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION) ==
                MMSYSERR_NOERROR)
                driver->midiInClose(again);
        }
        DeviceNames(*driver);
        driver.reset();
        HoldBackShutdowns(nullptr);
        sender.Kill();

        ASSERT_TRUE(bothReported) << "libjack reported " << ShutdownsReported() - reported << " shutdowns";
        EXPECT_EQ(shown, listed.end()) << "the dead server's port is listed";
    }
    TestServer().Start();
}

namespace {

// What a hung libjack close holds up: calls made on threads of their own, so
// that the test ends also when one of them waits for ever.
class HungCloses {
public:
    HungCloses()
    {
        ScriptBeforeClose([this] {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
    }
    ~HungCloses()
    {
        Release();
        for (std::thread& call : calls_)
            call.join();
    }

    // Runs what on a thread of its own; whether it returned within wait.
    bool ReturnsWithin(std::chrono::milliseconds wait, std::function<void()> what)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        calls_.emplace_back([what = std::move(what), done] {
            what();
            done->store(true);
        });
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!done->load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return done->load();
    }

    int Held()
    {
        std::lock_guard lock(mutex_);
        return held_;
    }

    void Release()
    {
        ScriptBeforeClose(nullptr);
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
    std::vector<std::thread> calls_;
};

}  // namespace

// JACK2's libjack can hang for good in jack_client_close once the server has
// gone (it cancels the client's threads at any instruction, which can leave
// one of its locks held; a sender was found stuck there). Scripted here: every
// close waits until the test lets it go. What the window does after a crash
// must not wait for it: closing the device, listing, and the driver's end
// each return at once or after a short wait; nothing opens while libjack is
// still closing, and once it has closed, the new server's devices open.
TEST(JackSeams, ACloseThatHangsAfterTheServerWentHoldsNothingUp)
{
    TestServer().Start();
    auto sender = std::make_unique<SenderProcess>(std::vector<std::string>{"--name", "kt-hung-close", "-"});
    auto driver = CreatePlatformDriver();
    const std::optional<UINT> device = WaitForDevice(*driver, "kt-hung-close:out");
    ASSERT_TRUE(device);
    DeliveryLog log;
    HMIDIIN handle = nullptr;
    ASSERT_EQ(driver->midiInOpen(&handle, *device, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_EQ(driver->midiInStart(handle), MMSYSERR_NOERROR);

    HungCloses closes;
    const int reported = ShutdownsReported();
    TestServer().Kill();
    ASSERT_TRUE(WaitForShutdowns(reported + 2, 10000)) << "libjack reported no shutdown of our two clients";
    sender.reset();

    const auto prompt = kDeadCloseWait + 2s;
    MMRESULT closed = MMSYSERR_ERROR;
    ASSERT_TRUE(closes.ReturnsWithin(prompt, [&] { closed = driver->midiInClose(handle); }))
        << "closing the device waited for libjack's close";
    EXPECT_EQ(closed, MMSYSERR_NOERROR);
    EXPECT_GE(closes.Held(), 1);

    // The lister is closed too; libjack could open nothing meanwhile.
    TestServer().Start();
    SenderProcess after({"--name", "kt-after", "-"});
    std::vector<std::string> listed;
    ASSERT_TRUE(closes.ReturnsWithin(prompt, [&] { listed = DeviceNames(*driver); }))
        << "listing waited for libjack's close";
    EXPECT_TRUE(listed.empty());

    closes.Release();
    const std::optional<UINT> again = WaitForDevice(*driver, "kt-after:out");
    ASSERT_TRUE(again) << "the new server's device never showed once the closes had ended";
    HMIDIIN reopened = nullptr;
    ASSERT_EQ(driver->midiInOpen(&reopened, *again, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    EXPECT_EQ(driver->midiInClose(reopened), MMSYSERR_NOERROR);
}

// PipeWire 1.x's libjack calls a client's notification callbacks until its
// close has ended, also once the server went away; that close runs on a
// thread of its own and may end well after the device was closed and its
// input freed. Scripted here: the close hangs, and meanwhile a port's
// unregistration reaches the dead client's callback, as PipeWire's libjack
// announces the ports of the server's other clients going. The input that
// registered it is gone: nothing of it is touched (the address sanitizer
// sees a touch).
TEST(JackSeams, ANotificationWhileADeadClientClosesFindsNoInput)
{
    TestServer().Start();
    auto sender = std::make_unique<SenderProcess>(std::vector<std::string>{"--name", "kt-late-notice", "-"});
    auto driver = CreatePlatformDriver();
    const std::optional<UINT> device = WaitForDevice(*driver, "kt-late-notice:out");
    ASSERT_TRUE(device);
    DeliveryLog log;
    HMIDIIN handle = nullptr;
    ASSERT_EQ(driver->midiInOpen(&handle, *device, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_EQ(driver->midiInStart(handle), MMSYSERR_NOERROR);
    ASSERT_TRUE(AwaitLink(*sender, log));

    HungCloses closes;
    const int reported = ShutdownsReported();
    TestServer().Kill();
    ASSERT_TRUE(WaitForShutdowns(reported + 2, 10000)) << "libjack reported no shutdown of our two clients";
    sender.reset();
    ASSERT_TRUE(closes.ReturnsWithin(kDeadCloseWait + 2s, [&] { driver->midiInClose(handle); }));
    ASSERT_GE(closes.Held(), 1) << "the dead client's close was not under way";

    for (jack_port_id_t port = 0; port < 8; ++port) {
        AnnouncePortRegistration(port, 1);
        AnnouncePortRegistration(port, 0);
    }
    closes.Release();
    TestServer().Start();
}

// PipeWire accepts a connection and shows it to its clients about a
// millisecond later. Scripted here for as long as the test likes: the
// connection is invisible until the input has been started. The connection
// the server accepted is the one that counts, and the source's messages
// arrive.
TEST(JackSeams, AConnectionShownLateStillStartsAndDelivers)
{
    SenderProcess source({"--name", "kt-shown-late", "--interval", "5", "-"});
    auto driver = CreatePlatformDriver();
    const std::optional<UINT> device = WaitForDevice(*driver, "kt-shown-late:out");
    ASSERT_TRUE(device);

    std::atomic<bool> shown{false};
    std::atomic<int> asked{0};
    ScriptConnectedTo([&](const jack_port_t* port, const char* other) {
        ++asked;
        return shown ? RealJackPortConnectedTo(port, other) : 0;
    });
    DeliveryLog log;
    HMIDIIN handle = nullptr;
    ASSERT_EQ(driver->midiInOpen(&handle, *device, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    const MMRESULT started = driver->midiInStart(handle);
    shown = true;
    ScriptConnectedTo(nullptr);
    EXPECT_EQ(started, MMSYSERR_NOERROR) << "asked jack_port_connected_to " << asked << " times";

    // Again until one arrives: a cycle the server misses carries nothing.
    bool arrived = false;
    for (int tries = 0; tries < 20 && !arrived; ++tries) {
        source.Write("90 3C 64");
        arrived = log.WaitForMessage(0x643C90, 500ms);
    }
    EXPECT_TRUE(arrived);
    EXPECT_EQ(driver->midiInClose(handle), MMSYSERR_NOERROR);
}

// PipeWire 1.x's libjack hides another client's port while that client's
// node is not running, and tells its clients so as if the port went and came
// back: at a quantum change (a player asking for another latency) the
// keyboard's port is unregistered and registered again under its id, while
// its link to us stands and carries on. Scripted here on any server: no
// event, the input can be started meanwhile, and what is sent afterwards
// comes. A port said gone whose link went too (every server removes a port's
// links first) is the device gone, once.
TEST(JackSeams, APortHiddenWhileItsLinkStandsIsNoEvent)
{
    constexpr DWORD_PTR kBefore = 0x403C90;
    constexpr DWORD_PTR kAfter = 0x403E90;
    CycleSender keyboard("kt-hidden");
    ASSERT_TRUE(keyboard.Open());
    std::atomic<bool> linked{false};
    std::atomic<jack_port_id_t> source{0};
    ObserveConnectCallbacks([&](jack_port_id_t a, jack_port_id_t, int connected) {
        // Ours is the only connection made in the graph.
        if (connected && !linked) {
            source = a;
            linked = true;
        }
    });
    auto driver = CreatePlatformDriver();
    const std::optional<UINT> device = WaitForDevice(*driver, keyboard.PortName());
    ASSERT_TRUE(device);
    DeliveryLog log;
    HMIDIIN handle = nullptr;
    ASSERT_EQ(driver->midiInOpen(&handle, *device, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    const ClosedAtEnd closer(*driver, handle);
    ASSERT_EQ(driver->midiInStart(handle), MMSYSERR_NOERROR);
    keyboard.Send(kBefore);
    ASSERT_TRUE(keyboard.WaitCarried(10));
    ASSERT_TRUE(log.WaitForMessage(kBefore));
    ObserveConnectCallbacks(nullptr);
    ASSERT_TRUE(linked);

    // Hidden and shown at once, as at a quantum change, then hidden for long
    // enough for the input to look at it more than once.
    AnnouncePortRegistration(source, 0);
    AnnouncePortRegistration(source, 1);
    AnnouncePortRegistration(source, 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(driver->midiInStop(handle), MMSYSERR_NOERROR);
    EXPECT_EQ(driver->midiInStart(handle), MMSYSERR_NOERROR);
    AnnouncePortRegistration(source, 1);
    keyboard.Send(kAfter);
    ASSERT_TRUE(keyboard.WaitCarried(10));
    EXPECT_TRUE(log.WaitForMessage(kAfter));
    const auto countGone = [](const std::vector<Delivery>& deliveries) {
        return std::count_if(deliveries.begin(), deliveries.end(),
                             [](const Delivery& d) { return d.message == MIM_KEYTRACE_DEVICEGONE; });
    };
    EXPECT_EQ(countGone(log.Deliveries()), 0) << ::testing::PrintToString(log.Deliveries());

    keyboard.UnregisterPort();
    EXPECT_TRUE(log.WaitUntil([&](const std::vector<Delivery>& deliveries) { return countGone(deliveries) > 0; }, 5s))
        << "the port went for good, and nothing said so";
    EXPECT_EQ(driver->midiInStart(handle), MIDIERR_NODEVICE);
    EXPECT_EQ(countGone(log.Deliveries()), 1);
}

// Our input opened on a keyboard and started, and another client, not yet
// connected, that will connect to our port.
class AnotherClientsConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(keyboard.Open());
        ASSERT_TRUE(intruder.Open());
        const std::optional<UINT> device = WaitForDevice(*driver, keyboard.PortName());
        ASSERT_TRUE(device);
        ASSERT_EQ(driver->midiInOpen(&handle, *device, &DeliveryLog::Callback, log.Instance(), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        ASSERT_EQ(driver->midiInStart(handle), MMSYSERR_NOERROR);
        const std::vector<std::string> ports = OurInputPorts();
        ASSERT_EQ(ports.size(), 1u);
        ours = ports[0];
    }

    bool IntruderConnected() const
    {
        return jack_port_connected(jack_port_by_name(intruder.Client(), intruder.PortName().c_str())) != 0;
    }

    // Names of their own in each test: the last test's clients may still be
    // on their way out.
    static inline int tests_ = 0;
    const std::string suffix_ = std::to_string(++tests_);
    CycleSender keyboard{"kt-keys-" + suffix_};
    CycleSender intruder{"kt-mixer-" + suffix_};
    std::unique_ptr<MidiInDriver> driver = CreatePlatformDriver();
    DeliveryLog log;
    HMIDIIN handle = nullptr;
    std::string ours;  // our input port, by its full name
};

// Another client connects to our port while the keyboard plays, and sends in
// every cycle from the moment our input has been told of the connection
// until well after; the guard is held up until it has sent in 20 cycles, as a
// busy server would hold it. None of its messages is delivered; the cycles
// it was mixed into are reported as lost, and once the connection is undone
// the keyboard is heard again.
TEST_F(AnotherClientsConnection, NothingOfItIsDelivered)
{
    constexpr DWORD_PTR kKeyboard = 0x403C90;
    constexpr DWORD_PTR kKeyboardLater = 0x403D90;
    constexpr DWORD_PTR kIntruder = 0x5577B0;
    keyboard.Send(kKeyboard);
    ASSERT_TRUE(log.WaitFor(1));

    std::mutex toldLock;
    std::condition_variable toldChanged;
    bool told = false;
    ObserveConnectCallbacks([&](jack_port_id_t a, jack_port_id_t, int connected) {
        const jack_port_t* from = jack_port_by_id(intruder.Client(), a);
        if (!connected || from == nullptr || intruder.PortName() != jack_port_name(from))
            return;
        std::lock_guard lock(toldLock);
        told = true;
        toldChanged.notify_all();
    });
    std::atomic<bool> guardHeld{false};
    std::atomic<bool> undone{false};
    ScriptDisconnect([&](jack_client_t* client, const char* source, const char* destination) {
        guardHeld = guardHeld || intruder.WaitCarried(20);
        const int result = RealJackDisconnect(client, source, destination);
        undone = true;
        return result;
    });

    ASSERT_TRUE(intruder.ConnectTo(ours));
    {
        std::unique_lock lock(toldLock);
        ASSERT_TRUE(toldChanged.wait_for(lock, 5s, [&] { return told; })) << "our input was never told";
    }
    intruder.Send(kIntruder);
    // Undone by the guard, once held up long enough. Waited for by the
    // guard's own call: PipeWire shows a new link to the connecting side a
    // little after the connect returned, so "not connected" alone may come
    // before the link does.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((!undone || IntruderConnected()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ScriptDisconnect(nullptr);
    ObserveConnectCallbacks(nullptr);
    EXPECT_TRUE(guardHeld) << "the guard undid the connection before the intruder had sent";
    ASSERT_TRUE(intruder.WaitCarried(40));

    keyboard.Send(kKeyboardLater);
    log.WaitForMessage(kKeyboardLater);
    EXPECT_EQ(driver->midiInClose(handle), MMSYSERR_NOERROR);

    const std::vector<Delivery> deliveries = log.Deliveries();
    int intruding = 0;
    int lossReports = 0;
    for (const Delivery& delivery : deliveries) {
        intruding += delivery.message == MIM_DATA && delivery.param1 == kIntruder;
        lossReports += delivery.message == MIM_KEYTRACE_INPUTLOST;
    }
    EXPECT_EQ(intruding, 0) << "messages of the other client's delivered";
    EXPECT_GE(lossReports, 1) << "the cycles mixed into were not reported";
    EXPECT_TRUE(HasMessage(deliveries, kKeyboardLater)) << "the keyboard was not heard again after the connection was undone";
}

// PipeWire's libjack ends a client (as if the server had gone) whose new link
// is removed before its jack_connect has returned. The guard lets another
// client's connection stand a while before it undoes it: never sooner than
// 100 ms after the connect was asked for.
TEST_F(AnotherClientsConnection, StandsAWhileBeforeTheGuardUndoesIt)
{
    using Clock = std::chrono::steady_clock;
    std::mutex undoLock;
    std::optional<Clock::time_point> firstUndo;
    ScriptDisconnect([&](jack_client_t* client, const char* source, const char* destination) {
        {
            std::lock_guard lock(undoLock);
            if (!firstUndo)
                firstUndo = Clock::now();
        }
        return RealJackDisconnect(client, source, destination);
    });
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(intruder.ConnectTo(ours));
    const auto deadline = asked + 10s;
    while (!IntruderConnected() && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    while (IntruderConnected() && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ScriptDisconnect(nullptr);
    // Read, and the lock let go, before closing: the guard takes it inside
    // the JACK lock, which closing takes.
    std::optional<Clock::time_point> undoneAt;
    {
        std::lock_guard lock(undoLock);
        undoneAt = firstUndo;
    }
    EXPECT_EQ(driver->midiInClose(handle), MMSYSERR_NOERROR);
    ASSERT_TRUE(undoneAt) << "the connection was never undone";
    EXPECT_GE(*undoneAt - asked, 100ms);
}

}  // namespace
