/*
 * Stands in for ALSA sequencer calls, replaying what a test has scripted. The test's thread queues
 * events and overruns in g_script; the reader takes them one per snd_seq_event_input call, which
 * moves each to g_read. Queuing wakes nobody: Drain writes to the pipe the reader polls, then
 * waits until the reader has found the script empty. So a test opens the sequencer, scripts its
 * items, then calls Drain.
 */
#include "alsa_sequencer_seams.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace {

struct Scripted {
    bool overrun = false;
    snd_seq_event_t event{};
    std::vector<unsigned char> bytes;  // a system-exclusive piece's data
};

// The reader thread reads what the test thread scripts: all of it under the
// lock. Items handed over move to g_read, where the data an event points to
// stays put until the program ends.
std::mutex g_lock;
std::condition_variable g_drained;
std::list<Scripted> g_script;
std::list<Scripted> g_read;
// Set by a read that met an empty script; guarded by g_lock.
bool g_foundNothing = false;
int g_pipe[2] = {-1, -1};  // stands for the sequencer's descriptor: readable while there is news
char g_sequencer;          // what a handle points to

void Append(Scripted item)
{
    std::lock_guard lock(g_lock);
    g_script.push_back(std::move(item));
}

void FromThePort(snd_seq_event_t& event)
{
    event.source.client = alsa_seams::kClient;
    event.source.port = alsa_seams::kPort;
}

}  // namespace

namespace alsa_seams {

// Copies the event struct but not data it points to, and keeps the source the caller set.
void Event(const snd_seq_event_t& event)
{
    Scripted item;
    item.event = event;
    Append(std::move(item));
}

void Sysex(std::vector<unsigned char> bytes)
{
    std::lock_guard lock(g_lock);
    Scripted& item = g_script.emplace_back();
    // Moved in before the event is filled, because the event holds just a pointer to these bytes
    // and their length.
    item.bytes = std::move(bytes);
    snd_seq_ev_clear(&item.event);
    item.event.type = SND_SEQ_EVENT_SYSEX;
    snd_seq_ev_set_variable(&item.event, item.bytes.size(), item.bytes.data());
    FromThePort(item.event);
}

// Give it one complete message: the encoder stops at the first finished event, so of {0x90, 60,
// 100, 0x80, 60, 0} the note-on alone is queued.
void Short(const std::vector<unsigned char>& bytes)
{
    snd_midi_event_t* encoder = nullptr;
    if (snd_midi_event_new(16, &encoder) < 0)
        return;
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    snd_midi_event_encode(encoder, bytes.data(), static_cast<long>(bytes.size()), &event);
    snd_midi_event_free(encoder);
    FromThePort(event);
    Event(event);
}

void Overrun()
{
    Scripted item;
    item.overrun = true;
    Append(std::move(item));
}

bool Drain()
{
    std::unique_lock lock(g_lock);
    // Cleared first, so that an empty read from before this call doesn't end the wait.
    g_foundNothing = false;
    const char news = 1;
    if (write(g_pipe[1], &news, 1) != 1)
        return false;
    // Waiting releases g_lock, which the reader needs to take items; after five seconds without
    // success the result is false.
    return g_drained.wait_for(lock, std::chrono::seconds(5), [] { return g_foundNothing && g_script.empty(); });
}

}  // namespace alsa_seams

extern "C" {

int snd_seq_open(snd_seq_t** handle, const char*, int, int)
{
    std::lock_guard lock(g_lock);
    // Made by the first open and kept across closes.
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        return -errno;
    *handle = reinterpret_cast<snd_seq_t*>(&g_sequencer);
    return 0;
}

int snd_seq_close(snd_seq_t*)
{
    return 0;
}

int snd_seq_set_client_name(snd_seq_t*, const char*)
{
    return 0;
}

int snd_seq_set_client_pool_input(snd_seq_t*, size_t)
{
    return 0;
}

int snd_seq_create_simple_port(snd_seq_t*, const char*, unsigned int, unsigned int)
{
    return 1;
}

int snd_seq_connect_from(snd_seq_t*, int, int, int)
{
    return 0;
}

int snd_seq_get_any_client_info(snd_seq_t*, int client, snd_seq_client_info_t* info)
{
    if (client != alsa_seams::kClient)
        return -ENOENT;
    snd_seq_client_info_set_client(info, client);
    snd_seq_client_info_set_name(info, alsa_seams::kClientName);
    return 0;
}

int snd_seq_get_any_port_info(snd_seq_t*, int client, int port, snd_seq_port_info_t* info)
{
    if (client != alsa_seams::kClient || port != alsa_seams::kPort)
        return -ENOENT;
    snd_seq_port_info_set_client(info, client);
    snd_seq_port_info_set_port(info, port);
    snd_seq_port_info_set_name(info, alsa_seams::kPortName);
    return 0;
}

int snd_seq_poll_descriptors_count(snd_seq_t*, short)
{
    return 1;
}

int snd_seq_poll_descriptors(snd_seq_t*, struct pollfd* fds, unsigned int space, short)
{
    if (space < 1)
        return 0;
    std::lock_guard lock(g_lock);
    fds[0] = pollfd{g_pipe[0], POLLIN, 0};
    return 1;
}

int snd_seq_event_input(snd_seq_t*, snd_seq_event_t** event)
{
    std::lock_guard lock(g_lock);
    *event = nullptr;
    if (g_script.empty()) {
        char news[16];
        // Emptied under g_lock, so a byte from Drain can't slip in unseen; the non-blocking read
        // ends the loop.
        while (read(g_pipe[0], news, sizeof news) > 0) {
        }
        g_foundNothing = true;
        g_drained.notify_all();
        return -EAGAIN;
    }
    // Splicing relinks the list node without copying, so the pointer handed out stays valid after
    // the lock is released.
    g_read.splice(g_read.end(), g_script, g_script.begin());
    Scripted& item = g_read.back();
    // The overrun is used up here, and the next call goes on with the item after it.
    if (item.overrun)
        return -ENOSPC;
    *event = &item.event;
    return 1;
}

}  // extern "C"
