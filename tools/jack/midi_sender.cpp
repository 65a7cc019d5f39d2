// keytrace_midi_sender: a JACK client with one MIDI output port that sends MIDI
// messages at a pace, for tests and for trying the program without a keyboard.
//
// Usage: keytrace_midi_sender [options] MESSAGE...
//        keytrace_midi_sender [options] -            (messages from stdin)
//        keytrace_midi_sender [options] --keyboard   (the virtual keyboard)
//
//   MESSAGE          hex bytes, blanks and commas optional: 903C64, "90 3C 64",
//                    "F0 7E 7F 06 01 F7"; or sysex:N, a system-exclusive block
//                    of N bytes: F0, then N-2 data bytes 00 01 ... 7F 00 01 ...,
//                    then F7. From stdin: one message a line; blank lines and
//                    lines starting with # are skipped; each line is sent as
//                    soon as it is read (at the pace), until end of input.
//   --keyboard       press and release middle C (60), then D (62), again and
//                    again: 90 3C 64, 80 3C 40, 90 3E 64, 80 3E 40, ...
//   --count N        with --keyboard: stop after N rounds (default: until
//                    SIGINT/SIGTERM).
//   --name NAME      JACK client name, exactly (default keytrace_midi_sender);
//                    the port is NAME:out.
//   --connect PORT   connect NAME:out to PORT (e.g. keytrace:midi_in), waiting
//                    up to 10 s for PORT to exist.
//   --wait-connected send nothing until NAME:out is connected to something.
//   --interval MS    pause between two messages (default 20; 250 with
//                    --keyboard). JACK drops what doesn't fit into a period,
//                    so messages go out one at a time.
//   --stuck-at-exit  (for tests) instead of closing the client at the end,
//                    ignore SIGTERM and SIGINT and wait for ever, as a client
//                    stuck inside libjack's close does.
//   --rate N         N messages a second instead of --interval, kept by the
//                    clock (a late wake-up is made up for), so that the pace
//                    holds where a pause of whole milliseconds cannot. Input
//                    that keeps the sender waiting over 10 ms starts the pace
//                    afresh: no burst to catch up.
//
// Environment: JACK_DEFAULT_SERVER=<server name> and JACK_NO_START_SERVER=1,
// as for every client of a private test server (tools/jack/jack-server.sh).
// Exit status: 0 when every message was handed to the server, 1 on a JACK
// failure, 2 on bad usage. Wrap it in `timeout`: it waits for nothing forever
// but a server can stall.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Message = std::vector<unsigned char>;
using namespace std::chrono_literals;

std::atomic<bool> stopRequested{false};
pthread_t mainThread;
bool stuckAtExit = false;

void RequestStop(int)
{
    stopRequested.store(true);
}

// Without SA_RESTART, so that a main thread waiting for stdin wakes up.
void CatchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

std::optional<Message> ParseMessage(const std::string& text)
{
    if (text.rfind("sysex:", 0) == 0) {
        const long size = std::strtol(text.c_str() + 6, nullptr, 10);
        if (size < 2 || size > 1 << 20)
            return std::nullopt;
        Message block(static_cast<std::size_t>(size));
        block.front() = 0xF0;
        for (long i = 1; i + 1 < size; ++i)
            block[static_cast<std::size_t>(i)] = static_cast<unsigned char>((i - 1) % 0x80);
        block.back() = 0xF7;
        return block;
    }
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c != ' ' && c != ',' && c != '\t' && c != '\r')
            return std::nullopt;
    }
    if (digits.empty() || digits.size() % 2 != 0)
        return std::nullopt;
    Message message;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        message.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return message;
}

// Hands messages from the main thread to the process thread: a ring of slots,
// one producer, one consumer, indexes published with release/acquire. The
// process thread allocates nothing and waits for nothing.
class Sender {
public:
    bool Open(const std::string& name)
    {
        client_ = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                                   nullptr);
        if (client_ == nullptr) {
            std::cerr << "keytrace_midi_sender: can't open JACK client " << name << '\n';
            return false;
        }
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (port_ == nullptr) {
            std::cerr << "keytrace_midi_sender: can't register port " << name << ":out\n";
            return false;
        }
        jack_on_shutdown(client_, &Sender::OnShutdown, this);
        jack_set_process_callback(client_, &Sender::OnProcess, this);
        if (jack_activate(client_) != 0) {
            std::cerr << "keytrace_midi_sender: can't activate the client\n";
            return false;
        }
        return true;
    }

    ~Sender()
    {
        if (stuckAtExit) {
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGINT, SIG_IGN);
            for (;;)
                pause();
        }
        // Not once the server went away: JACK2's libjack can hang for good in
        // jack_client_close then (a sender was found stuck there long after
        // its test). The process ends here, which frees the client anyway.
        if (client_ != nullptr && !serverGone_.load())
            jack_client_close(client_);
    }

    bool Connect(const std::string& destination)
    {
        for (auto waited = 0ms; waited < 10s && Running(); waited += 50ms) {
            if (jack_connect(client_, jack_port_name(port_), destination.c_str()) == 0)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        std::cerr << "keytrace_midi_sender: can't connect to " << destination << '\n';
        return false;
    }

    bool WaitConnected()
    {
        while (Running() && jack_port_connected(port_) == 0)
            std::this_thread::sleep_for(10ms);
        return Running();
    }

    bool Send(Message message)
    {
        while (Running() && tail_.load() - head_.load(std::memory_order_acquire) >= kSlots)
            std::this_thread::sleep_for(1ms);
        if (!Running())
            return false;
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        slots_[tail % kSlots] = std::move(message);
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Returns once the process thread has written everything out, and the
    // server has had a few cycles to hand it on.
    bool Drain()
    {
        while (Running() && head_.load(std::memory_order_acquire) != tail_.load())
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        return !serverGone_.load();
    }

    bool Running() const { return !serverGone_.load() && !stopRequested.load(); }
    bool ServerGone() const { return serverGone_.load(); }

private:
    static constexpr std::size_t kSlots = 1024;

    static void OnShutdown(void* self)
    {
        static_cast<Sender*>(self)->serverGone_.store(true);
        // Wakes a main thread that waits for stdin.
        pthread_kill(mainThread, SIGTERM);
    }

    static int OnProcess(jack_nframes_t frames, void* self)
    {
        static_cast<Sender*>(self)->Process(frames);
        return 0;
    }

    void Process(jack_nframes_t frames)
    {
        void* buffer = jack_port_get_buffer(port_, frames);
        jack_midi_clear_buffer(buffer);
        std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        bool wroteAny = false;
        while (head != tail) {
            const Message& message = slots_[head % kSlots];
            const std::size_t left = message.size() - offset_;
            const std::size_t room = jack_midi_max_event_size(buffer);
            std::size_t part = left;
            if (left > room) {
                // Only a system-exclusive block too big for a whole period is
                // cut into parts; anything else waits for an empty buffer.
                if (wroteAny || message.front() != 0xF0 || room == 0)
                    break;
                part = room;
            }
            jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, part);
            if (event == nullptr)
                break;
            std::memcpy(event, message.data() + offset_, part);
            wroteAny = true;
            offset_ += part;
            if (offset_ < message.size())
                break;
            offset_ = 0;
            ++head;
        }
        head_.store(head, std::memory_order_release);
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::atomic<bool> serverGone_{false};
    std::vector<Message> slots_ = std::vector<Message>(kSlots);
    std::atomic<std::size_t> head_{0};  // next slot the process thread sends
    std::atomic<std::size_t> tail_{0};  // next slot the main thread fills
    std::size_t offset_ = 0;            // bytes of slot head already sent
};

int Usage(const char* problem)
{
    std::cerr << "keytrace_midi_sender: " << problem
              << "\nusage: keytrace_midi_sender [--name NAME] [--connect PORT] [--wait-connected]"
                 " [--interval MS | --rate N] (MESSAGE... | - | --keyboard [--count N])\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string name = "keytrace_midi_sender";
    std::vector<std::string> destinations;
    bool waitConnected = false;
    bool keyboard = false;
    bool fromStdin = false;
    long rounds = -1;
    std::optional<long> intervalMs;
    std::optional<long> perSecond;
    std::vector<Message> messages;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--name" || arg == "--connect" || arg == "--interval" || arg == "--count" || arg == "--rate") {
            const std::optional<std::string> v = value();
            if (!v)
                return Usage(("missing value for " + arg).c_str());
            if (arg == "--name")
                name = *v;
            else if (arg == "--connect")
                destinations.push_back(*v);
            else if (arg == "--interval")
                intervalMs = std::strtol(v->c_str(), nullptr, 10);
            else if (arg == "--rate")
                perSecond = std::strtol(v->c_str(), nullptr, 10);
            else
                rounds = std::strtol(v->c_str(), nullptr, 10);
        } else if (arg == "--stuck-at-exit") {
            stuckAtExit = true;
        } else if (arg == "--wait-connected") {
            waitConnected = true;
        } else if (arg == "--keyboard") {
            keyboard = true;
        } else if (arg == "-") {
            fromStdin = true;
        } else if (std::optional<Message> message = ParseMessage(arg)) {
            messages.push_back(std::move(*message));
        } else {
            return Usage(("not a message: " + arg).c_str());
        }
    }
    if (keyboard + fromStdin + !messages.empty() != 1)
        return Usage("give messages, - or --keyboard");
    if (perSecond && (intervalMs || *perSecond <= 0))
        return Usage("--rate takes a positive number and no --interval");
    const auto interval = std::chrono::milliseconds(intervalMs.value_or(keyboard ? 250 : 20));

    mainThread = pthread_self();
    CatchStopSignals();

    Sender sender;
    if (!sender.Open(name))
        return 1;
    for (const std::string& destination : destinations) {
        if (!sender.Connect(destination))
            return 1;
    }
    if (waitConnected && !sender.WaitConnected())
        return sender.ServerGone() ? 1 : 0;

    bool first = true;
    const auto step = std::chrono::nanoseconds(perSecond ? 1'000'000'000LL / *perSecond : 0);
    std::chrono::steady_clock::time_point due;
    auto send = [&](Message message) {
        if (perSecond) {
            // A wake-up a little late is made up for by the next messages; an
            // input that kept us waiting longer starts the pace afresh rather
            // than let a burst out.
            const auto now = std::chrono::steady_clock::now();
            if (first || now > due + 10ms)
                due = now;
            std::this_thread::sleep_until(due);
            due += step;
        } else if (!first) {
            std::this_thread::sleep_for(interval);
        }
        first = false;
        return sender.Send(std::move(message));
    };

    if (keyboard) {
        const Message round[] = {{0x90, 60, 100}, {0x80, 60, 64}, {0x90, 62, 100}, {0x80, 62, 64}};
        for (long done = 0; rounds < 0 || done < rounds; ++done) {
            for (const Message& message : round) {
                if (!send(message))
                    return sender.ServerGone() ? 1 : 0;
            }
        }
    } else if (fromStdin) {
        std::string line;
        while (sender.Running() && std::getline(std::cin, line)) {
            const auto text = line.find_first_not_of(" \t\r");
            if (text == std::string::npos || line[text] == '#')
                continue;
            std::optional<Message> message = ParseMessage(line.substr(text));
            if (!message)
                return Usage(("not a message: " + line).c_str());
            if (!send(std::move(*message)))
                break;
        }
    } else {
        for (Message& message : messages) {
            if (!send(std::move(message)))
                break;
        }
    }
    return sender.Drain() ? 0 : 1;
}
