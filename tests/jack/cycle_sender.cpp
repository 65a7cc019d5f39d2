#include "cycle_sender.h"

#include <jack/midiport.h>

#include <thread>

namespace {

// JACK hands a sender's port buffer to the clients it is connected to through
// futexes in shared memory, which ThreadSanitizer can't follow: it would take
// every receiver's read for a race with this write. A sender in another
// process, as in the other JACK tests, is out of its sight; this one's bytes
// are written out of its sight too, byte by byte into the reserved event
// (libjack's own write copies with an intercepted memcpy). The receiving side
// stays fully watched.
__attribute__((no_sanitize("thread"))) void WriteUnwatched(unsigned char* to, const unsigned char* from,
                                                          std::size_t size) noexcept
{
    for (std::size_t i = 0; i < size; ++i)
        to[i] = from[i];
}

}  // namespace

CycleSender::CycleSender(const std::string& name) : name_(name)
{
    client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (client_ == nullptr)
        return;
    port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port_ == nullptr || jack_set_process_callback(client_, &CycleSender::OnProcess, this) != 0 ||
        jack_activate(client_) != 0)
        Close();
}

CycleSender::~CycleSender()
{
    Close();
}

void CycleSender::Send(DWORD message) noexcept
{
    carried_.store(0);
    message_.store(message);
}

bool CycleSender::WaitCarried(unsigned long cycles, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (carried_.load() < cycles) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool CycleSender::ConnectTo(const std::string& destination)
{
    return client_ != nullptr && jack_connect(client_, PortName().c_str(), destination.c_str()) == 0;
}

void CycleSender::UnregisterPort()
{
    std::lock_guard lock(portLock_);
    if (client_ != nullptr && port_ != nullptr)
        jack_port_unregister(client_, port_);
    port_ = nullptr;
}

bool CycleSender::RenamePort(const std::string& shortName)
{
    std::lock_guard lock(portLock_);
    if (client_ == nullptr || port_ == nullptr || jack_port_rename(client_, port_, shortName.c_str()) != 0)
        return false;
    shortName_ = shortName;
    return true;
}

bool CycleSender::RegisterPort()
{
    std::lock_guard lock(portLock_);
    if (client_ != nullptr && port_ == nullptr)
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    return port_ != nullptr;
}

void CycleSender::Close()
{
    if (client_ != nullptr)
        jack_client_close(client_);
    client_ = nullptr;
    port_ = nullptr;
}

int CycleSender::OnProcess(jack_nframes_t frames, void* self) noexcept
{
    auto* sender = static_cast<CycleSender*>(self);
    std::unique_lock lock(sender->portLock_, std::try_to_lock);
    if (!lock.owns_lock() || sender->port_ == nullptr)
        return 0;
    void* buffer = jack_port_get_buffer(sender->port_, frames);
    if (buffer == nullptr)
        return 0;
    jack_midi_clear_buffer(buffer);
    const DWORD message = sender->message_.load();
    if (message == 0)
        return 0;
    const unsigned char bytes[3] = {static_cast<unsigned char>(message), static_cast<unsigned char>(message >> 8),
                                    static_cast<unsigned char>(message >> 16)};
    // Status bytes from F0 up are one byte long here, C0 and D0 two.
    std::size_t size = 3;
    if (bytes[0] >= 0xF0)
        size = 1;
    else if ((bytes[0] & 0xF0) == 0xC0 || (bytes[0] & 0xF0) == 0xD0)
        size = 2;
    jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, size);
    if (event == nullptr)
        return 0;
    WriteUnwatched(event, bytes, size);
    sender->carried_.fetch_add(1);
    return 0;
}
