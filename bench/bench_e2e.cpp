// End to end over JACK: note messages from a JACK client of our own, paced
// like a fast player, through the machine's driver, the input component, the
// notification glue and the window's handler into TfMain::LogMessage, on the
// offscreen platform (the driver is the platform's: our own JACK input on
// Linux). Reports lost and reordered messages and the latency from
// the moment each message is handed to JACK to the moment LogMessage has taken
// it, both stamped on CLOCK_MONOTONIC. jack_midi_dump listens to the same
// port in the same run as the peer; its lines are stamped as they are read
// from its (line-buffered) output.
//
//   bench_e2e [messages [per-second]]        defaults: 100000 10000
//
// Needs a running JACK server (JACK_DEFAULT_SERVER, JACK_NO_START_SERVER=1);
// bench/run_e2e.sh starts a private one. The sender's port must be the first
// JACK MIDI output, because the window opens device 0 as at start-up.
//
// A duplicate is a message seen twice. So far they came only in runs with
// xruns: the last message of a cycle again and again, each time with a later
// driver time stamp, as when a late reader walks a buffer that the sender has
// already cleared for the next cycle and keeps its last good event. Like
// losses, they mark a run that an xrun spoiled.
//
// Each message is a note-on whose channel, note and velocity (1..127, so that
// none reads as a release) encode its sequence number: 16 x 128 x 127 =
// 260,096 distinct messages, so a run of up to that many is checked exactly,
// without wrapping.
#include "cool/cool_memo.h"
#include "main_window.h"

#include <QApplication>
#include <QTimer>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kSenderName = "keytrace_e2e_sender";
constexpr const char* kDumpName = "keytrace_e2e_dump";
constexpr std::uint32_t kVelocities = 127;
constexpr std::uint32_t kPerChannel = 128 * kVelocities;
constexpr std::uint32_t kCodes = 16 * kPerChannel;
constexpr std::int64_t kNotStamped = -1;

std::int64_t NowNs() noexcept
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct Message {
    unsigned char bytes[3];
};

Message Encode(std::uint32_t seq) noexcept
{
    const std::uint32_t channel = seq / kPerChannel;
    const std::uint32_t rest = seq % kPerChannel;
    return {{static_cast<unsigned char>(0x90 | channel), static_cast<unsigned char>(rest / kVelocities),
             static_cast<unsigned char>(1 + rest % kVelocities)}};
}

std::optional<std::uint32_t> Decode(unsigned status, unsigned note, unsigned velocity) noexcept
{
    if ((status & 0xF0) != 0x90 || note > 127 || velocity < 1 || velocity > 127)
        return std::nullopt;
    return (status & 0x0F) * kPerChannel + note * kVelocities + (velocity - 1);
}

// What one receiver saw: first arrival of each sequence number, and the faults.
class Arrivals {
public:
    explicit Arrivals(std::uint32_t count) : stamps_(count, kNotStamped) {}

    void Record(std::optional<std::uint32_t> seq, std::int64_t now)
    {
        if (!seq || *seq >= stamps_.size()) {
            ++foreign_;
            return;
        }
        if (stamps_[*seq] != kNotStamped) {
            ++duplicates_;
            return;
        }
        stamps_[*seq] = now;
        ++received_;
        // Arrived after a message sent later than itself.
        if (highest_ && *seq < *highest_) {
            ++reordered_;
        } else {
            Count(gaps_, lossLineWaiting_, *seq - NextExpected());
            lossLineWaiting_ = false;
            highest_ = *seq;
        }
    }

    // The window wrote a loss line: it stands in the gap before the next
    // arrival, if there is one.
    void RecordLossLine() { lossLineWaiting_ = true; }

    struct Gaps {
        std::uint32_t gaps = 0;             // runs of missing numbers
        std::uint32_t unsaid = 0;           // of them, with no loss line in their place
        std::uint32_t unsaidMessages = 0;   // the messages in those
        std::uint32_t linesWithoutGap = 0;  // loss lines where nothing was missing
    };
    // Once every record is in: the end counts as a gap when the last numbers
    // never came.
    Gaps GapsAtEnd() const
    {
        Gaps gaps = gaps_;
        Count(gaps, lossLineWaiting_, static_cast<std::uint32_t>(stamps_.size()) - NextExpected());
        return gaps;
    }

    // Safe to ask from another thread while records come in.
    std::uint32_t Received() const noexcept { return received_.load(); }
    std::uint32_t Foreign() const noexcept { return foreign_.load(); }
    std::uint32_t Lost() const noexcept { return static_cast<std::uint32_t>(stamps_.size()) - received_; }
    std::uint32_t Reordered() const noexcept { return reordered_; }
    std::uint32_t Duplicates() const noexcept { return duplicates_; }
    const std::vector<std::int64_t>& Stamps() const noexcept { return stamps_; }

private:
    std::uint32_t NextExpected() const { return highest_ ? *highest_ + 1 : 0; }

    // Where the numbers go on after missing ones, or where a loss line stood.
    static void Count(Gaps& gaps, bool lossLine, std::uint32_t missing)
    {
        if (missing > 0) {
            ++gaps.gaps;
            if (!lossLine) {
                ++gaps.unsaid;
                gaps.unsaidMessages += missing;
            }
        } else if (lossLine) {
            ++gaps.linesWithoutGap;
        }
    }

    std::vector<std::int64_t> stamps_;
    std::atomic<std::uint32_t> received_{0};
    std::uint32_t reordered_ = 0;
    std::uint32_t duplicates_ = 0;
    std::atomic<std::uint32_t> foreign_{0};
    std::optional<std::uint32_t> highest_;
    bool lossLineWaiting_ = false;
    Gaps gaps_;
};

// The machine's driver, with the losses it reports itself counted on their
// way to the component's callback (on the driver's thread: one atomic add).
class CountingDriver : public MidiInDriver {
public:
    CountingDriver() : driver_(CreatePlatformDriver()) {}

    std::uint64_t Reported() const noexcept { return reported_.load(std::memory_order_relaxed); }
    std::uint32_t UncountedReports() const noexcept { return uncounted_.load(std::memory_order_relaxed); }

    UINT midiInGetNumDevs() override { return driver_->midiInGetNumDevs(); }
    MMRESULT midiInGetDevCaps(UINT_PTR id, MidiInCaps& caps) override { return driver_->midiInGetDevCaps(id, caps); }
    MMRESULT midiInOpen(HMIDIIN* handle, UINT id, MidiInProc callback, DWORD_PTR instance, DWORD flags) override
    {
        callback_ = callback;
        instance_ = instance;
        return driver_->midiInOpen(handle, id, &Intercept, reinterpret_cast<DWORD_PTR>(this), flags);
    }
    MMRESULT midiInPrepareHeader(HMIDIIN h, MIDIHDR* header, UINT size) override
    {
        return driver_->midiInPrepareHeader(h, header, size);
    }
    MMRESULT midiInUnprepareHeader(HMIDIIN h, MIDIHDR* header, UINT size) override
    {
        return driver_->midiInUnprepareHeader(h, header, size);
    }
    MMRESULT midiInAddBuffer(HMIDIIN h, MIDIHDR* header, UINT size) override
    {
        return driver_->midiInAddBuffer(h, header, size);
    }
    MMRESULT midiInStart(HMIDIIN h) override { return driver_->midiInStart(h); }
    MMRESULT midiInStop(HMIDIIN h) override { return driver_->midiInStop(h); }
    MMRESULT midiInReset(HMIDIIN h) override { return driver_->midiInReset(h); }
    MMRESULT midiInClose(HMIDIIN h) override { return driver_->midiInClose(h); }
    MMRESULT midiInGetErrorText(MMRESULT code, char* text, UINT size) override
    {
        return driver_->midiInGetErrorText(code, text, size);
    }

private:
    static void CALLBACK Intercept(HMIDIIN handle, UINT message, DWORD_PTR self, DWORD_PTR param1, DWORD_PTR param2)
    {
        auto* driver = reinterpret_cast<CountingDriver*>(self);
        if (message == MIM_KEYTRACE_INPUTLOST) {
            if (param1 == 0)
                driver->uncounted_.fetch_add(1, std::memory_order_relaxed);
            driver->reported_.fetch_add(param1, std::memory_order_relaxed);
        } else if (message == MIM_KEYTRACE_INPUTMISSED) {
            driver->uncounted_.fetch_add(1, std::memory_order_relaxed);
        }
        driver->callback_(handle, message, driver->instance_, param1, param2);
    }

    std::unique_ptr<MidiInDriver> driver_;
    MidiInProc callback_ = nullptr;
    DWORD_PTR instance_ = 0;
    std::atomic<std::uint64_t> reported_{0};
    std::atomic<std::uint32_t> uncounted_{0};
};

// The window, stamping every event as LogMessage finishes with it, and
// adding up the losses it says.
class StampingWindow : public TfMain {
public:
    StampingWindow(Arrivals& arrivals, std::unique_ptr<MidiInDriver> driver)
        : TfMain(std::move(driver)), arrivals_(arrivals)
    {
    }

    void LogMessage(const TMyMidiEvent& event) override
    {
        TfMain::LogMessage(event);
        arrivals_.Record(Decode(event.StatusByte, event.FirstData, event.SecondData), NowNs());
    }

    void LogLoss(const MessageLoss& loss) override
    {
        TfMain::LogLoss(loss);
        arrivals_.RecordLossLine();
        ++lossLines_;
        said_ += loss.messages;
        uncounted_ += loss.uncounted || loss.missed ? 1 : 0;
    }

    std::uint32_t LossLines() const noexcept { return lossLines_; }
    std::uint64_t Said() const noexcept { return said_; }
    std::uint32_t UncountedLines() const noexcept { return uncounted_; }

private:
    Arrivals& arrivals_;
    std::uint32_t lossLines_ = 0;
    std::uint64_t said_ = 0;
    std::uint32_t uncounted_ = 0;
};

// The sending JACK client. A pacing thread hands message i to it at
// start + i / rate; the process callback writes everything handed over since
// the last cycle. The callback allocates nothing and waits for nothing.
class Sender {
public:
    explicit Sender(std::uint32_t count)
        : count_(count), handed_(count, kNotStamped), written_(count, kNotStamped)
    {
    }

    ~Sender() { Close(); }

    bool Open()
    {
        client_ = jack_client_open(kSenderName, static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                                   nullptr);
        if (client_ == nullptr) {
            std::fprintf(stderr, "bench_e2e: no JACK server (JACK_DEFAULT_SERVER=%s)\n",
                         std::getenv("JACK_DEFAULT_SERVER") ? std::getenv("JACK_DEFAULT_SERVER") : "");
            return false;
        }
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (port_ == nullptr)
            return false;
        jack_set_process_callback(client_, &Sender::OnProcess, this);
        jack_set_xrun_callback(client_, &Sender::OnXrun, this);
        return jack_activate(client_) == 0;
    }

    void Close()
    {
        if (client_ != nullptr)
            jack_client_close(client_);
        client_ = nullptr;
    }

    std::string PortName() const { return jack_port_name(port_); }
    jack_client_t* Client() const noexcept { return client_; }
    jack_port_t* Port() const noexcept { return port_; }
    jack_nframes_t PeriodFrames() const { return jack_get_buffer_size(client_); }
    jack_nframes_t SampleRate() const { return jack_get_sample_rate(client_); }

    // Paces the whole run on the calling thread.
    void Pace(double perSecond)
    {
        // The default timer slack (50 us) would bunch a 100 us pace.
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        const std::int64_t start = NowNs() + 20'000'000;
        for (std::uint32_t i = 0; i < count_; ++i) {
            const std::int64_t due = start + static_cast<std::int64_t>(i * (1e9 / perSecond));
            timespec when{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
            }
            // The process thread holds at most a few periods of messages.
            while (i - done_.load(std::memory_order_acquire) >= kQueue)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            const std::int64_t now = NowNs();
            handed_[i] = now;
            lateness_.push_back(now - due);
            handedCount_.store(i + 1, std::memory_order_release);
        }
    }

    bool AllWritten() const noexcept { return done_.load(std::memory_order_acquire) == count_; }
    const std::vector<std::int64_t>& Handed() const noexcept { return handed_; }
    const std::vector<std::int64_t>& Written() const noexcept { return written_; }
    const std::vector<std::int64_t>& Lateness() const noexcept { return lateness_; }
    std::uint32_t WriteFailures() const noexcept { return writeFailures_.load(); }
    std::uint32_t MostInOneCycle() const noexcept { return mostInOneCycle_.load(); }
    std::uint32_t Xruns() const noexcept { return xruns_.load(); }
    std::size_t MaxEventSize() const noexcept { return maxEventSize_.load(); }

private:
    static constexpr std::uint32_t kQueue = 4096;

    static int OnProcess(jack_nframes_t frames, void* self)
    {
        static_cast<Sender*>(self)->Process(frames);
        return 0;
    }

    static int OnXrun(void* self)
    {
        static_cast<Sender*>(self)->xruns_.fetch_add(1);
        return 0;
    }

    void Process(jack_nframes_t frames) noexcept
    {
        void* buffer = jack_port_get_buffer(port_, frames);
        jack_midi_clear_buffer(buffer);
        std::uint32_t done = done_.load(std::memory_order_relaxed);
        const std::uint32_t handed = handedCount_.load(std::memory_order_acquire);
        if (done == handed)
            return;
        // Room for one more event, with the buffer still empty: what a period
        // can hold, so that a shortfall shows in the report.
        const std::size_t room = jack_midi_max_event_size(buffer);
        if (room > maxEventSize_.load(std::memory_order_relaxed))
            maxEventSize_.store(room, std::memory_order_relaxed);
        const std::uint32_t batch = handed - done;
        for (; done != handed; ++done) {
            const Message message = Encode(done);
            if (jack_midi_event_write(buffer, 0, message.bytes, sizeof message.bytes) != 0)
                writeFailures_.fetch_add(1, std::memory_order_relaxed);
        }
        const std::int64_t now = NowNs();
        for (std::uint32_t i = handed - batch; i != handed; ++i)
            written_[i] = now;
        if (batch > mostInOneCycle_.load(std::memory_order_relaxed))
            mostInOneCycle_.store(batch, std::memory_order_relaxed);
        done_.store(done, std::memory_order_release);
    }

    const std::uint32_t count_;
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::vector<std::int64_t> handed_;   // pacing thread
    std::vector<std::int64_t> written_;  // process thread
    std::vector<std::int64_t> lateness_;
    std::atomic<std::uint32_t> handedCount_{0};
    std::atomic<std::uint32_t> done_{0};
    std::atomic<std::uint32_t> writeFailures_{0};
    std::atomic<std::uint32_t> mostInOneCycle_{0};
    std::atomic<std::uint32_t> xruns_{0};
    std::atomic<std::size_t> maxEventSize_{0};
};

// jack_midi_dump as a child, its standard output read line by line on a thread
// of ours and each line stamped as it arrives.
class Dump {
public:
    explicit Dump(std::uint32_t count) : arrivals_(count) {}

    ~Dump() { Stop(); }

    bool Start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // Its complaints (a full ring of its own) are counted among the other lines.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        // Line-buffered: otherwise stdio holds 4 KiB of lines in the pipe's
        // stead and the stamps say nothing.
        std::vector<std::string> words = {"stdbuf", "-oL", "jack_midi_dump", kDumpName};
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const int failed = posix_spawnp(&pid_, "stdbuf", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (failed != 0) {
            close(fds[0]);
            pid_ = 0;
            return false;
        }
        reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
        return true;
    }

    // Asks it to end and waits for its last line.
    void Stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        if (reader_.joinable())
            reader_.join();
    }

    const Arrivals& Seen() const noexcept { return arrivals_; }
    std::uint32_t OtherLines() const noexcept { return otherLines_; }
    std::string Port() const { return std::string(kDumpName) + ":input"; }

private:
    void Read(int fd)
    {
        FILE* in = fdopen(fd, "r");
        char line[512];
        while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
            const std::int64_t now = NowNs();
            // "   0: 90 3c 64 note on  (channel  0): ..."
            unsigned frame = 0, status = 0, note = 0, velocity = 0;
            if (std::sscanf(line, "%u: %x %x %x", &frame, &status, &note, &velocity) == 4)
                arrivals_.Record(Decode(status, note, velocity), now);
            else
                ++otherLines_;
        }
        if (in != nullptr)
            std::fclose(in);
    }

    pid_t pid_ = 0;
    std::thread reader_;
    Arrivals arrivals_;
    std::uint32_t otherLines_ = 0;
};

struct Percentiles {
    std::size_t samples = 0;
    double p50 = 0, p99 = 0, max = 0;  // microseconds
};

// Latency of every message that both ends stamped.
Percentiles Latency(const std::vector<std::int64_t>& from, const std::vector<std::int64_t>& to)
{
    std::vector<double> spans;
    for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
        if (from[i] != kNotStamped && to[i] != kNotStamped)
            spans.push_back(static_cast<double>(to[i] - from[i]) / 1000.0);
    }
    Percentiles result;
    result.samples = spans.size();
    if (spans.empty())
        return result;
    std::sort(spans.begin(), spans.end());
    auto at = [&](double q) { return spans[std::min(spans.size() - 1, static_cast<std::size_t>(q * spans.size()))]; };
    result.p50 = at(0.50);
    result.p99 = at(0.99);
    result.max = spans.back();
    return result;
}

void PrintLatency(const char* what, const Percentiles& figures)
{
    std::printf("  %-34s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (%zu messages)\n", what, figures.p50,
                figures.p99, figures.max, figures.samples);
}

void PrintFaults(const char* who, const Arrivals& seen)
{
    std::printf("%-14s received %6u   lost %6u   reordered %4u   duplicated %4u   foreign %4u\n", who,
                seen.Received(), seen.Lost(), seen.Reordered(), seen.Duplicates(), seen.Foreign());
}

bool WaitFor(const std::function<bool()>& condition, int milliseconds)
{
    const std::int64_t deadline = NowNs() + std::int64_t{milliseconds} * 1'000'000;
    while (!condition()) {
        if (NowNs() > deadline)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    const double perSecond = argc > 2 ? std::strtod(argv[2], nullptr) : 10000.0;
    if (count < 1 || count > static_cast<long>(kCodes) || !(perSecond > 0)) {
        std::fprintf(stderr, "usage: bench_e2e [messages (1..%u) [per-second]]\n", kCodes);
        return 2;
    }
    const auto messages = static_cast<std::uint32_t>(count);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int qtArgc = 1;
    QApplication application(qtArgc, argv);

    Sender sender(messages);
    if (!sender.Open())
        return 1;
    Dump dump(messages);
    bool dumpRunning = dump.Start();
    if (!dumpRunning) {
        std::fprintf(stderr, "bench_e2e: can't start jack_midi_dump; running without the peer\n");
    } else if (!WaitFor([&] { return jack_port_by_name(sender.Client(), dump.Port().c_str()) != nullptr; }, 5000)) {
        std::fprintf(stderr, "bench_e2e: no port %s; running without the peer\n", dump.Port().c_str());
        dumpRunning = false;
    } else if (!WaitFor(  // refused until the dump's client is active
                   [&] { return jack_connect(sender.Client(), sender.PortName().c_str(), dump.Port().c_str()) == 0; },
                   5000)) {
        std::fprintf(stderr, "bench_e2e: can't connect to %s; running without the peer\n", dump.Port().c_str());
        dumpRunning = false;
    }

    // The window as the program builds it: the machine's driver, device 0
    // opened and started by FormCreate.
    Arrivals windowSeen(messages);
    auto counting = std::make_unique<CountingDriver>();
    CountingDriver& driver = *counting;
    StampingWindow window(windowSeen, std::move(counting));
    fMain = &window;
    window.show();
    const int expectedConnections = dumpRunning ? 2 : 1;
    if (window.MidiInput.State() != isOpen ||
        window.MidiInput.ProductName().find(sender.PortName()) == std::string::npos ||
        !WaitFor([&] { return jack_port_connected(sender.Port()) >= expectedConnections; }, 5000)) {
        std::fprintf(stderr, "bench_e2e: the window did not open %s (it opened '%s')\n", sender.PortName().c_str(),
                     window.MidiInput.ProductName().c_str());
        return 1;
    }

    const std::int64_t began = NowNs();
    std::thread pacer([&] { sender.Pace(perSecond); });
    // The GUI thread runs the event loop; done when every message reached the
    // window, or two seconds after the last one was written.
    std::int64_t allWrittenAt = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!sender.AllWritten())
            return;
        if (allWrittenAt == 0)
            allWrittenAt = NowNs();
        const bool dumpDone = !dumpRunning || dump.Seen().Received() + dump.Seen().Foreign() >= messages;
        if ((windowSeen.Received() >= messages && dumpDone) || NowNs() - allWrittenAt > 2'000'000'000)
            application.quit();
    });
    poll.start(20);
    application.exec();
    pacer.join();
    const double seconds = static_cast<double>(NowNs() - began) / 1e9;
    const int boxLines = window.findChild<TCoolMemo*>(QStringLiteral("memo1"))->Lines().Count();
    dump.Stop();

    const double periodUs = 1e6 * sender.PeriodFrames() / sender.SampleRate();
    std::printf("bench_e2e: %u note messages at %.0f/s over JACK (%u frames at %u Hz: period %.2f ms), %.1f s\n",
                messages, perSecond, sender.PeriodFrames(), sender.SampleRate(), periodUs / 1000.0, seconds);
    std::printf("sender         most in one period %u   write failures %u   room for an event in an empty "
                "buffer %zu bytes   xruns seen %u\n",
                sender.MostInOneCycle(), sender.WriteFailures(), sender.MaxEventSize(), sender.Xruns());
    PrintLatency("pacing lateness (handed - due)",
                 Latency(std::vector<std::int64_t>(sender.Lateness().size(), 0), sender.Lateness()));
    PrintFaults("window", windowSeen);
    // What the window said it lost, split by who lost it: the driver's
    // reports are counted on their way in, the rest is the ring's.
    const std::uint64_t said = window.Said();
    const std::uint64_t driverLost = driver.Reported();
    const std::uint64_t ringLost = said > driverLost ? said - driverLost : 0;
    // Beyond the numbers said: a line without a number ("messages lost",
    // "at least N") says a loss whose size nobody knows.
    const std::uint64_t unsaid = windowSeen.Lost() > said ? windowSeen.Lost() - said : 0;
    const Arrivals::Gaps gaps = windowSeen.GapsAtEnd();
    std::printf("  BOX A lines %d   loss lines %u (%u without a number)   said lost %llu: ring full %llu, "
                "driver %llu (%u reports without a number)   lost beyond the numbers said %llu\n",
                boxLines, window.LossLines(), window.UncountedLines(), static_cast<unsigned long long>(said),
                static_cast<unsigned long long>(ringLost), static_cast<unsigned long long>(driverLost),
                driver.UncountedReports(), static_cast<unsigned long long>(unsaid));
    std::printf("  gaps %u   gaps without a loss line in their place %u (%u messages)   loss lines where "
                "nothing was missing %u\n",
                gaps.gaps, gaps.unsaid, gaps.unsaidMessages, gaps.linesWithoutGap);
    PrintLatency("handed to JACK -> LogMessage", Latency(sender.Handed(), windowSeen.Stamps()));
    PrintLatency("JACK cycle write -> LogMessage", Latency(sender.Written(), windowSeen.Stamps()));
    if (dumpRunning) {
        PrintFaults("jack_midi_dump", dump.Seen());
        std::printf("  other lines %u (e.g. its own ring full)\n", dump.OtherLines());
        PrintLatency("handed to JACK -> dump line read", Latency(sender.Handed(), dump.Seen().Stamps()));
        PrintLatency("JACK cycle write -> dump line read", Latency(sender.Written(), dump.Seen().Stamps()));
    }
    const Percentiles endToEnd = Latency(sender.Handed(), windowSeen.Stamps());
    const double goalUs = 1000.0 + periodUs;
    std::printf("RESULT lost=%u repeated=%u reordered=%u ring_lost=%llu driver_lost=%llu unsaid=%llu "
                "loss_lines=%u gaps=%u gaps_unsaid=%u lines_without_gap=%u p50_us=%.1f p99_us=%.1f "
                "goal_p99_us=%.1f xruns=%u dump_lost=%s\n",
                windowSeen.Lost(), windowSeen.Duplicates(), windowSeen.Reordered(),
                static_cast<unsigned long long>(ringLost), static_cast<unsigned long long>(driverLost),
                static_cast<unsigned long long>(unsaid), window.LossLines(), gaps.gaps, gaps.unsaid,
                gaps.linesWithoutGap, endToEnd.p50, endToEnd.p99, goalUs,
                sender.Xruns(), dumpRunning ? std::to_string(dump.Seen().Lost()).c_str() : "n/a");
    fMain = nullptr;
    return 0;
}
