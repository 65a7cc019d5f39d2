// What the guest tests play against: the virtual raw MIDI device's byte side,
// and a second sequencer client in a process of its own (the service hides
// the clients of its own process).
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The byte side of "Virtual Raw MIDI 0-0": what is written here comes out of
// its sequencer port. Writes block while the sequencer side lags.
class VirmidiWriter {
public:
    VirmidiWriter();
    ~VirmidiWriter();
    VirmidiWriter(const VirmidiWriter&) = delete;
    VirmidiWriter& operator=(const VirmidiWriter&) = delete;
    bool Ok() const { return fd_ >= 0; }
    bool Write(const std::vector<std::uint8_t>& bytes);

private:
    int fd_ = -1;
};

// A sequencer client in a child process, driven line by line: each command is
// answered with one line.
class PeerClient {
public:
    explicit PeerClient(const std::string& clientName);
    ~PeerClient();
    PeerClient(const PeerClient&) = delete;
    PeerClient& operator=(const PeerClient&) = delete;

    // "port NAME" -> the port number; "remove N" -> "ok";
    // "note N KEY VELOCITY" sends a note on from port N to its subscribers;
    // "connect N C:P" connects port N to C:P -> "ok" or "refused ERRNO";
    // "direct N C:P KEY" sends a note on from port N straight to C:P;
    // "find NAME" -> "C:P" of the first port called NAME, or "none".
    std::string Ask(const std::string& command);

private:
    pid_t child_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// Walks the sequencer's clients in its order: onClient sees each client, then
// onPort each of its ports. The walk ends early when onPort returns true.
void WalkSequencer(snd_seq_t* seq, const std::function<void(snd_seq_client_info_t*)>& onClient,
                   const std::function<bool(snd_seq_port_info_t*)>& onPort);
