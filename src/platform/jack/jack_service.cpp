#include "jack_service.h"

#include "jack_input.h"

#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unistd.h>

namespace {

constexpr auto kRetryPause = std::chrono::seconds(1);

}  // namespace

std::string JackClientName(const char* what)
{
    static std::atomic<unsigned> opened{0};
    return "keytrace-" + std::to_string(getpid()) + "-" + what + std::to_string(++opened);
}

JackService::~JackService()
{
    std::lock_guard lock(JackLock());
    if (lister_)
        CloseJackClient(lister_);
}

jack_client_t* JackService::Lister() noexcept
{
    // The lister's own shutdown callback may come after another client's, or
    // never before the next open: a list taken through it then shows the
    // dead server's ports, and a device picked from them opens a client, at
    // which JACK2 frees the lister under us.
    ReapDeadJackClients();
    if (lister_ && lister_->client == nullptr)
        lister_.reset();
    if (lister_)
        return lister_->client;
    const auto now = std::chrono::steady_clock::now();
    if (failed_ && now - lastFailure_ < kRetryPause)
        return nullptr;
    try {
        lister_ = OpenJackClient(JackClientName("list"));
    } catch (...) {
        lister_.reset();
    }
    // Active, though it has no port and no process callback: PipeWire tells
    // only active clients that its server went away, and a lister never told
    // would go on listing the dead server's ports and opening nothing. It
    // lists all the same if the server refuses.
    if (lister_)
        jack_activate(lister_->client);
    failed_ = !lister_;
    if (failed_)
        lastFailure_ = now;
    return lister_ ? lister_->client : nullptr;
}

bool JackService::ListPorts(std::vector<PortRecord>& ports) noexcept
{
    std::lock_guard lock(JackLock());
    jack_client_t* client = Lister();
    if (client == nullptr)
        return false;
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    if (names == nullptr)
        return true;  // a server without MIDI output ports
    try {
        const int nameSize = jack_port_name_size();
        std::vector<char> first(static_cast<std::size_t>(nameSize) + 1, '\0');
        std::vector<char> second(static_cast<std::size_t>(nameSize) + 1, '\0');
        for (const char** name = names; *name != nullptr; ++name) {
            jack_port_t* port = jack_port_by_name(client, *name);
            if (port == nullptr)
                continue;  // gone since the list was taken
            PortRecord record;
            record.source = PortSource::Jack;
            record.address = *name;
            record.name = *name;
            record.hardware = (jack_port_flags(port) & JackPortIsPhysical) != 0;
            // JACK2 fills the slots in order and returns how many; PipeWire's
            // libjack fills each slot only when it has something for it
            // (the first from the node, the second from the port) and
            // returns how many it filled, so its count says nothing about
            // which slots. Buffers left from the previous port would then
            // lend it that port's aliases.
            std::fill(first.begin(), first.end(), '\0');
            std::fill(second.begin(), second.end(), '\0');
            char* aliases[2] = {first.data(), second.data()};
            jack_port_get_aliases(port, aliases);
            for (const char* alias : aliases) {
                if (alias[0] != '\0')
                    record.aliases.emplace_back(alias);
            }
            ports.push_back(std::move(record));
        }
    } catch (...) {
        jack_free(names);
        return false;
    }
    jack_free(names);
    return true;
}

MMRESULT JackService::Open(const std::string& address, const std::string& name, HMIDIIN handle,
                           MidiInProc callback, DWORD_PTR instance, std::unique_ptr<ServiceInput>& input) noexcept
{
    std::unique_ptr<JackInput> opening;
    {
        std::lock_guard lock(JackLock());
        jack_client_t* client = Lister();
        if (client == nullptr)
            return MIDIERR_NODEVICE;
        // The port must still be there under the name listed: a port name can
        // come back as another device.
        jack_port_t* port = jack_port_by_name(client, address.c_str());
        if (port == nullptr || name != jack_port_name(port) || !(jack_port_flags(port) & JackPortIsOutput) ||
            std::strcmp(jack_port_type(port), JACK_DEFAULT_MIDI_TYPE) != 0)
            return MIDIERR_NODEVICE;
        try {
            opening = std::make_unique<JackInput>(address, handle, callback, instance);
        } catch (...) {
            return MMSYSERR_NOMEM;
        }
    }
    if (const MMRESULT failure = opening->Connect())
        return failure;
    input = std::move(opening);
    return MMSYSERR_NOERROR;
}
