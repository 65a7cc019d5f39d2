/*
 * Opens a raw MIDI device for writing and runs a second ALSA sequencer client in a forked child.
 * The parent sends one command line down a pipe, the child's loop hands it to Serve, and the
 * answer comes back as one line on a second pipe. Ask therefore has to read each answer before the
 * next command goes out, or the two sides fall out of step. The child opens its own sequencer
 * handle after the fork and shares none with the parent. WalkSequencer serves the child's "find"
 * command and can be called with any other open handle.
 */
#include "guest_peers.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

VirmidiWriter::VirmidiWriter() : fd_(open("/dev/snd/midiC0D0", O_WRONLY | O_CLOEXEC)) {}

VirmidiWriter::~VirmidiWriter()
{
    if (fd_ >= 0)
        close(fd_);
}

bool VirmidiWriter::Write(const std::vector<std::uint8_t>& bytes)
{
    // write may take only part of the bytes, so the loop goes on from what was accepted: with 6
    // bytes and a first write of 4, the second starts at offset 4 with 2 left. An empty vector
    // succeeds without a write.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd_, bytes.data() + done, bytes.size() - done);
        // A signal that interrupts the write before any byte went out is no failure; the same
        // range is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

namespace {

std::string Serve(snd_seq_t* seq, const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "port") {
        std::string name;
        // The rest of the line is the name, so names may hold spaces: "port kt-guest-app: out"
        // gives "kt-guest-app: out". Reading with >> would stop at the first space.
        std::getline(in >> std::ws, name);
        const int port = snd_seq_create_simple_port(seq, name.c_str(),
                                                    SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        return std::to_string(port);
    }
    if (verb == "remove") {
        int port = -1;
        in >> port;
        return snd_seq_delete_simple_port(seq, port) == 0 ? "ok" : "failed";
    }
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    // Direct events skip the sequencer's queues and are delivered at once, so no queue has to be
    // made or started.
    snd_seq_ev_set_direct(&event);
    if (verb == "note") {
        int port = 0, key = 0, velocity = 0;
        in >> port >> key >> velocity;
        snd_seq_ev_set_source(&event, port);
        // Addresses whoever is subscribed to the source port; the "direct" command names one
        // destination instead and needs no subscription.
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_noteon(&event, 0, key, velocity);
        return snd_seq_event_output_direct(seq, &event) >= 0 ? "ok" : "failed";
    }
    if (verb == "connect" || verb == "direct") {
        int port = 0, key = 0;
        std::string address;
        in >> port >> address >> key;
        snd_seq_addr_t dest{};
        if (snd_seq_parse_address(seq, &dest, address.c_str()) < 0)
            return "bad address";
        if (verb == "connect") {
            const int result = snd_seq_connect_to(seq, port, dest.client, dest.port);
            // ALSA returns errors as negative errno values; the sign is turned so that -EPERM
            // reads "refused 1".
            return result == 0 ? "ok" : "refused " + std::to_string(-result);
        }
        snd_seq_ev_set_source(&event, port);
        snd_seq_ev_set_dest(&event, dest.client, dest.port);
        snd_seq_ev_set_noteon(&event, 0, key, 99);
        return snd_seq_event_output_direct(seq, &event) >= 0 ? "ok" : "failed";
    }
    if (verb == "find") {
        std::string name;
        std::getline(in >> std::ws, name);
        std::string found = "none";
        WalkSequencer(seq, [](snd_seq_client_info_t*) {}, [&](snd_seq_port_info_t* port) {
            // Only the whole name matches. Returning false keeps the walk going, so the first
            // match in the sequencer's order wins.
            if (name != snd_seq_port_info_get_name(port))
                return false;
            found = std::to_string(snd_seq_port_info_get_client(port)) + ":" +
                    std::to_string(snd_seq_port_info_get_port(port));
            return true;
        });
        return found;
    }
    return "unknown";
}

}  // namespace

void WalkSequencer(snd_seq_t* seq, const std::function<void(snd_seq_client_info_t*)>& onClient,
                   const std::function<bool(snd_seq_port_info_t*)>& onPort)
{
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    // The alloca records live on this function's stack and go away on return, so the early return
    // needs no cleanup, but a callback must not keep the pointers.
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The query looks for the next number above the one in the record, so -1 makes client 0 the
    // first candidate. The port is set back to -1 for each client for the same reason.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        onClient(client);
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            if (onPort(port))
                return;
        }
    }
}

PeerClient::PeerClient(const std::string& clientName)
{
    int down[2];
    int up[2];
    if (pipe2(down, O_CLOEXEC) < 0 || pipe2(up, O_CLOEXEC) < 0)
        return;
    child_ = fork();
    if (child_ == 0) {
        // The child only talks to the sequencer and its two pipes.
        close(down[1]);
        // The child drops the parent's ends. If it kept the write end of its own command pipe,
        // fgets would never see end of file once the parent closes its side.
        close(up[0]);
        FILE* in = fdopen(down[0], "r");
        FILE* out = fdopen(up[1], "w");
        snd_seq_t* seq = nullptr;
        if (in == nullptr || out == nullptr || snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
            _exit(1);
        snd_seq_set_client_name(seq, clientName.c_str());
        std::fprintf(out, "ready\n");
        std::fflush(out);
        // A command and its newline must fit in 511 characters; a longer one would be read as
        // several commands, each with its own answer.
        char line[512];
        while (std::fgets(line, sizeof line, in) != nullptr) {
            std::string command(line);
            while (!command.empty() && command.back() == '\n')
                command.pop_back();
            if (command == "quit")
                break;
            std::fprintf(out, "%s\n", Serve(seq, command).c_str());
            // stdio buffers fully on a pipe, so without the flush the answer would stay in the
            // child while Ask waits for it.
            std::fflush(out);
        }
        snd_seq_close(seq);
        // _exit skips the exit handlers and the stdio buffers copied from the parent by fork,
        // which would otherwise run or be written twice.
        _exit(0);
    }
    close(down[0]);
    // With the parent's copy of the write end closed, a child that dies gives end of file, and Ask
    // returns instead of blocking.
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
    Ask("");  // the "ready" line; an empty command is not sent
}

PeerClient::~PeerClient()
{
    if (to_ >= 0) {
        (void)!write(to_, "quit\n", 5);
        close(to_);
    }
    if (from_ >= 0)
        close(from_);
    // Reaps the child so no zombie is left. The pipes are closed first because this wait has no
    // time limit and the child leaves its loop on "quit" or end of file.
    if (child_ > 0)
        waitpid(child_, nullptr, 0);
}

std::string PeerClient::Ask(const std::string& command)
{
    if (to_ < 0 || from_ < 0)
        return "no peer";
    if (!command.empty()) {
        const std::string line = command + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "no peer";
    }
    std::string answer;
    char c = 0;
    // Reads byte by byte so nothing past the newline is taken. At end of file the text so far is
    // returned; Serve never answers with an empty string, so "" means the child has gone.
    while (read(from_, &c, 1) == 1 && c != '\n')
        answer += c;
    return answer;
}
