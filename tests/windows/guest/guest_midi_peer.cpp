// The keyboard side of the Windows guest's cases, a Linux program in the
// guest:
//   guest_midi_peer send RAWMIDI PER-SECOND FILE
//       writes FILE's MIDI bytes to the raw port RAWMIDI (/dev/snd/midiC0Dn)
//       as a keyboard's cable would bring them: short messages PER-SECOND a
//       second, system-exclusive at the cable's 3,125 bytes a second. Written
//       in a burst, a long system-exclusive message would overflow the
//       kernel's pool of sequencer cells for the reading client, which then
//       loses most of it before any program sees it.
//   guest_midi_peer numbered COUNT
//       writes COUNT numbered note-ons to standard output: note i has note
//       number i % 128 and velocity 1 + i / 128 % 127, so that each of up to
//       16,256 is told apart.
//   guest_midi_peer every-kind
//       writes one of every kind of message a keyboard may send to standard
//       output, a 10,000-byte system-exclusive message and 20 short ones
//       among them.
//   guest_midi_peer port NAME
//       makes a sequencer port called NAME that programs may read from, says
//       "ready", then, for each line of standard input until it ends, sends a
//       note-on: "NOTE VELOCITY" to whoever reads NAME, "through NOTE
//       VELOCITY" to Midi Through (14:0), which passes it on to its readers.
//   guest_midi_peer connect SENDER RECEIVER
//       connects two sequencer ports (client:port, or a port's name), as
//       a patch bay would; the connection outlives this program.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// The messages in bytes: a status byte with its data bytes, a real-time byte
// alone, a system-exclusive message up to its F7.
std::vector<Bytes> Messages(const Bytes& bytes)
{
    std::vector<Bytes> messages;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t end = i + 1;
        if (bytes[i] == 0xF0) {
            while (end < bytes.size() && bytes[end - 1] != 0xF7)
                ++end;
        } else {
            while (end < bytes.size() && bytes[end] < 0x80)
                ++end;
        }
        messages.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                              bytes.begin() + static_cast<std::ptrdiff_t>(end));
        i = end;
    }
    return messages;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int Send(const char* rawmidi, double perSecond, const char* file)
{
    std::ifstream in(file, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const int fd = open(rawmidi, O_WRONLY);
    if (fd < 0) {
        std::perror(rawmidi);
        return 1;
    }
    constexpr double kCableBytesPerSecond = 3125;
    constexpr std::size_t kPiece = 32;
    // After a system-exclusive message a pause, as a keyboard answering
    // requests one by one makes: a program under the emulator takes longer
    // than a cable to hand a buffer back.
    constexpr double kAfterSysexSeconds = 0.25;
    const auto started = Clock::now();
    auto due = started;
    for (const Bytes& message : Messages(bytes)) {
        if (message.front() == 0xF0) {
            for (std::size_t at = 0; at < message.size(); at += kPiece) {
                const std::size_t size = std::min(kPiece, message.size() - at);
                std::this_thread::sleep_until(due);
                if (!WriteAll(fd, message.data() + at, size))
                    return 1;
                due += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(size) / kCableBytesPerSecond));
            }
            due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kAfterSysexSeconds));
        } else {
            std::this_thread::sleep_until(due);
            if (!WriteAll(fd, message.data(), message.size()))
                return 1;
            due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / perSecond));
        }
    }
    close(fd);
    std::fprintf(stderr, "guest_midi_peer: %zu bytes written in %.2f s\n", bytes.size(),
                 std::chrono::duration<double>(Clock::now() - started).count());
    return 0;
}

void Put(const Bytes& bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

int Numbered(unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        Put({0x90, static_cast<unsigned char>(i % 128), static_cast<unsigned char>(1 + i / 128 % 127)});
    return 0;
}

int EveryKind()
{
    Put({0x90, 60, 100, 0x80, 60, 64});  // note on, note off
    Put({0x93, 62, 90, 0x93, 62, 0});    // note on, and off as a velocity-0 note-on, channel 4
    Put({0xA0, 61, 33});                 // polyphonic pressure
    Put({0xB0, 7, 100, 0xBF, 64, 127});  // controllers, channels 1 and 16
    Put({0xC5, 12});                     // program change
    Put({0xD2, 45});                     // channel pressure
    Put({0xE0, 0, 64, 0xE1, 127, 127});  // pitch bend: centre, top
    Put({0xFE, 0xF8, 0xFA, 0xFC});       // active sensing, clock, start, stop
    // Song position, song select, quarter frame. Not a tune request: Wine's
    // sequencer reader drops it before winmm, so the Windows program never
    // sees one (the Linux program shows it).
    Put({0xF2, 16, 2, 0xF3, 5, 0xF1, 0x31});
    Bytes sysex(10000);
    sysex.front() = 0xF0;
    for (std::size_t i = 1; i + 1 < sysex.size(); ++i)
        sysex[i] = static_cast<unsigned char>(i % 128);
    sysex.back() = 0xF7;
    Put(sysex);
    // Short system-exclusive messages, more of them than the program queues
    // buffers: each takes a buffer of its own, so they all arrive only if
    // every buffer goes back to the driver.
    for (unsigned char i = 0; i < 20; ++i)
        Put({0xF0, 0x7D, i, static_cast<unsigned char>(127 - i), 0xF7});
    Put({0xF8, 0x9F, 127, 1, 0x8F, 127, 0, 0xFE});  // after them: clock, a note on channel 16, active sensing
    return 0;
}

int Port(const char* name)
{
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0)
        return 1;
    snd_seq_set_client_name(seq, name);
    const int port = snd_seq_create_simple_port(seq, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0)
        return 1;
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        const bool through = line.rfind("through ", 0) == 0;
        std::string skipped;
        if (through)
            words >> skipped;
        int note = 0, velocity = 0;
        if (!(words >> note >> velocity))
            continue;
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_source(&event, port);
        if (through)
            snd_seq_ev_set_dest(&event, 14, 0);
        else
            snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        snd_seq_ev_set_noteon(&event, 0, note, velocity);
        snd_seq_event_output_direct(seq, &event);
    }
    snd_seq_close(seq);
    return 0;
}

// A port by its address (client:port), or by its name as programs list it.
int FindPort(snd_seq_t* seq, snd_seq_addr_t& address, const char* port)
{
    if (snd_seq_parse_address(seq, &address, port) >= 0)
        return 0;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* info = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&info);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        snd_seq_port_info_set_client(info, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(info, -1);
        while (snd_seq_query_next_port(seq, info) >= 0) {
            if (std::string(snd_seq_port_info_get_name(info)) == port) {
                address = *snd_seq_port_info_get_addr(info);
                return 0;
            }
        }
    }
    return -ENOENT;
}

int Connect(const char* sender, const char* receiver)
{
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
        return 1;
    snd_seq_addr_t from{}, to{};
    snd_seq_port_subscribe_t* subscription = nullptr;
    snd_seq_port_subscribe_alloca(&subscription);
    int result = FindPort(seq, from, sender);
    if (result >= 0)
        result = FindPort(seq, to, receiver);
    if (result >= 0) {
        snd_seq_port_subscribe_set_sender(subscription, &from);
        snd_seq_port_subscribe_set_dest(subscription, &to);
        result = snd_seq_subscribe_port(seq, subscription);
    }
    if (result < 0)
        std::fprintf(stderr, "guest_midi_peer: %s to %s: %s\n", sender, receiver, snd_strerror(result));
    snd_seq_close(seq);
    return result < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && argc == 5)
        return Send(argv[2], std::atof(argv[3]), argv[4]);
    if (mode == "numbered" && argc == 3)
        return Numbered(static_cast<unsigned>(std::atoi(argv[2])));
    if (mode == "every-kind" && argc == 2)
        return EveryKind();
    if (mode == "port" && argc == 3)
        return Port(argv[2]);
    if (mode == "connect" && argc == 4)
        return Connect(argv[2], argv[3]);
    std::fprintf(stderr, "usage: guest_midi_peer send RAWMIDI PER-SECOND FILE | numbered COUNT | every-kind | port NAME | connect SENDER RECEIVER\n");
    return 2;
}
