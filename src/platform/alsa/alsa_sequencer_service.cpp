#include "alsa_sequencer_service.h"

#include "alsa_sequencer_input.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <unistd.h>

namespace {

// The kernel client snd-seq-dummy makes; its ports pass on what is sent to
// them, so they are never a keyboard.
constexpr const char* kThroughClient = "Midi Through";

void IgnoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

// alsa-lib writes its failures to stderr; a machine without a sequencer is
// not an error worth a line on every count.
void QuietAlsa() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(IgnoreAlsaMessage); });
}

bool ParseAddress(const std::string& address, int& client, int& port) noexcept
{
    const char* first = address.data();
    const char* last = first + address.size();
    auto [colon, error] = std::from_chars(first, last, client);
    if (error != std::errc() || colon == last || *colon != ':')
        return false;
    auto [end, error2] = std::from_chars(colon + 1, last, port);
    return error2 == std::errc() && end == last && client >= 0 && port >= 0;
}

}  // namespace

std::string AlsaPortName(const std::string& clientName, const std::string& portName)
{
    if (!clientName.empty() && portName.compare(0, clientName.size(), clientName) == 0)
        return portName;
    if (clientName.empty())
        return portName;
    if (portName.empty())
        return clientName;
    return clientName + ": " + portName;
}

AlsaSequencerService::~AlsaSequencerService()
{
    if (lister_ != nullptr)
        snd_seq_close(lister_);
}

bool AlsaSequencerService::EnsureLister() noexcept
{
    if (lister_ != nullptr)
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (failed_ && now - failedAt_ < std::chrono::seconds(1))
        return false;
    QuietAlsa();
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
        failed_ = true;
        failedAt_ = now;
        return false;
    }
    snd_seq_set_client_name(seq, "Keytrace");
    // Trial connections land here; others can't connect to it, and it reads
    // nothing.
    listerPort_ = snd_seq_create_simple_port(seq, "Keytrace list", SND_SEQ_PORT_CAP_WRITE,
                                             SND_SEQ_PORT_TYPE_APPLICATION);
    lister_ = seq;
    failed_ = false;
    return true;
}

bool AlsaSequencerService::CanSubscribe(int client, int port) noexcept
{
    if (listerPort_ < 0)
        return true;
    const int result = snd_seq_connect_from(lister_, listerPort_, client, port);
    if (result == 0) {
        snd_seq_disconnect_from(lister_, listerPort_, client, port);
        // Whatever arrived during the trial is of no use to anyone.
        snd_seq_drop_input(lister_);
        return true;
    }
    // -EBUSY when the device is held; a port that went meanwhile can't be
    // opened either.
    return false;
}

bool AlsaSequencerService::ListPorts(std::vector<PortRecord>& ports) noexcept
{
    try {
        std::lock_guard lock(mutex_);
        if (!EnsureLister())
            return false;
        snd_seq_client_info_t* clientInfo = nullptr;
        snd_seq_port_info_t* portInfo = nullptr;
        snd_seq_client_info_alloca(&clientInfo);
        snd_seq_port_info_alloca(&portInfo);
        const pid_t self = getpid();
        snd_seq_client_info_set_client(clientInfo, -1);
        while (snd_seq_query_next_client(lister_, clientInfo) >= 0) {
            const int client = snd_seq_client_info_get_client(clientInfo);
            // Our own clients: the lister and the inputs of this process.
            if (client == SND_SEQ_CLIENT_SYSTEM || snd_seq_client_info_get_pid(clientInfo) == self)
                continue;
            const std::string clientName = snd_seq_client_info_get_name(clientInfo);
            const bool kernelClient = snd_seq_client_info_get_type(clientInfo) == SND_SEQ_KERNEL_CLIENT;
            snd_seq_port_info_set_client(portInfo, client);
            snd_seq_port_info_set_port(portInfo, -1);
            while (snd_seq_query_next_port(lister_, portInfo) >= 0) {
                const unsigned caps = snd_seq_port_info_get_capability(portInfo);
                constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
                if ((caps & kReadable) != kReadable || (caps & SND_SEQ_PORT_CAP_NO_EXPORT))
                    continue;
                const int port = snd_seq_port_info_get_port(portInfo);
                PortRecord record;
                record.source = PortSource::AlsaSequencer;
                record.address = std::to_string(client) + ":" + std::to_string(port);
                record.name = AlsaPortName(clientName, snd_seq_port_info_get_name(portInfo));
                record.hardware = (snd_seq_port_info_get_type(portInfo) & SND_SEQ_PORT_TYPE_HARDWARE) != 0;
                record.through = kernelClient && clientName == kThroughClient;
                record.client = client;
                record.port = port;
                record.card = snd_seq_client_info_get_card(clientInfo);
                record.clientName = clientName;
                // Only a device's port can be held elsewhere (its raw MIDI
                // opened by another program), and only trying tells; asking a
                // program's port would tell that program of a connection that
                // is none.
                record.openable = !kernelClient || !record.hardware || CanSubscribe(client, port);
                ports.push_back(std::move(record));
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

MMRESULT AlsaSequencerService::Open(const std::string& address, const std::string& name, HMIDIIN handle,
                                    MidiInProc callback, DWORD_PTR instance,
                                    std::unique_ptr<ServiceInput>& input) noexcept
{
    int client = 0;
    int port = 0;
    if (!ParseAddress(address, client, port))
        return MIDIERR_NODEVICE;
    try {
        {
            std::lock_guard lock(mutex_);
            if (!EnsureLister())
                return MMSYSERR_NODRIVER;
        }
        auto opened = std::make_unique<AlsaSequencerInput>(client, port, handle, callback, instance);
        if (const MMRESULT failure = opened->Connect(name))
            return failure;
        input = std::move(opened);
        return MMSYSERR_NOERROR;
    } catch (...) {
        return MMSYSERR_NOMEM;
    }
}
