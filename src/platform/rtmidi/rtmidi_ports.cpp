#include "rtmidi_ports.h"

#include <iostream>
#include <limits>
#include <map>
#include <mutex>

#ifdef KEYTRACE_WITH_JACK
#include <jack/jack.h>
#endif
#ifdef KEYTRACE_WITH_ALSA
#include <alsa/asoundlib.h>
#endif

namespace {

// RtMidi prints its warnings (a JACK server that isn't running) and errors (an
// ALSA sequencer that can't be opened) to std::cerr while its constructor runs,
// before an error callback can be installed. A GUI program has nowhere to show
// them and they say nothing a device count doesn't: they are discarded. Only
// our own constructions swap the stream, one at a time.
class MutedCerr {
public:
    MutedCerr() : lock_(Mutex()), saved_(std::cerr.rdbuf(nullptr)) {}
    ~MutedCerr() { std::cerr.rdbuf(saved_); }
    MutedCerr(const MutedCerr&) = delete;
    MutedCerr& operator=(const MutedCerr&) = delete;

private:
    static std::mutex& Mutex()
    {
        static std::mutex instance;
        return instance;
    }
    std::lock_guard<std::mutex> lock_;
    std::streambuf* saved_;
};

#ifdef KEYTRACE_WITH_JACK
void IgnoreJackMessage(const char*) {}
#endif
#ifdef KEYTRACE_WITH_ALSA
void IgnoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
#endif

void SilenceLibraries() noexcept
{
    // libjack and alsa-lib report every failed attempt to reach their service
    // (no JACK server, no /dev/snd: a device count on many machines) on
    // stderr unless given these hooks.
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef KEYTRACE_WITH_JACK
        jack_set_error_function(IgnoreJackMessage);
        jack_set_info_function(IgnoreJackMessage);
#endif
#ifdef KEYTRACE_WITH_ALSA
        snd_lib_error_set_handler(IgnoreAlsaMessage);
#endif
    });
}

MMRESULT CodeOf(RtMidiError::Type type) noexcept
{
    switch (type) {
    case RtMidiError::WARNING:
    case RtMidiError::DEBUG_WARNING:
        return MMSYSERR_NOERROR;
    case RtMidiError::NO_DEVICES_FOUND:
    case RtMidiError::INVALID_DEVICE:
        return MIDIERR_NODEVICE;
    case RtMidiError::MEMORY_ERROR:
        return MMSYSERR_NOMEM;
    case RtMidiError::INVALID_PARAMETER:
    case RtMidiError::INVALID_USE:
        return MMSYSERR_INVALPARAM;
    case RtMidiError::DRIVER_ERROR:
    case RtMidiError::SYSTEM_ERROR:
    case RtMidiError::THREAD_ERROR:
    case RtMidiError::UNSPECIFIED:
    default:
        return MMSYSERR_ERROR;
    }
}

}  // namespace

void RtMidiErrorSink::Report(RtMidiError::Type type, const std::string& /*text*/, void* sink)
{
    const MMRESULT code = CodeOf(type);
    if (code != MMSYSERR_NOERROR && sink != nullptr)
        static_cast<RtMidiErrorSink*>(sink)->error_.store(code, std::memory_order_relaxed);
}

MMRESULT RtMidiErrorSink::Take() noexcept
{
    return error_.exchange(MMSYSERR_NOERROR, std::memory_order_relaxed);
}

std::vector<RtMidi::Api> InputApis()
{
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    std::vector<RtMidi::Api> apis;
    for (RtMidi::Api api : {RtMidi::UNIX_JACK, RtMidi::LINUX_ALSA, RtMidi::MACOSX_CORE}) {
        for (RtMidi::Api have : compiled) {
            if (have == api)
                apis.push_back(api);
        }
    }
    return apis;
}

namespace {

template <typename Object>
std::unique_ptr<Object> CreateQuiet(RtMidi::Api api, RtMidiErrorSink& sink, const std::string& clientName) noexcept
{
    SilenceLibraries();
    try {
        std::unique_ptr<Object> object;
        {
            MutedCerr muted;
            object = std::make_unique<Object>(api, clientName);
        }
        object->setErrorCallback(&RtMidiErrorSink::Report, &sink);
        return object;
    } catch (...) {
        // An API without its system service (no /dev/snd for ALSA) throws from
        // the constructor: that API has no ports on this machine.
        return nullptr;
    }
}

}  // namespace

std::unique_ptr<RtMidiIn> CreateQuietRtMidiIn(RtMidi::Api api, RtMidiErrorSink& sink,
                                              const std::string& clientName) noexcept
{
    std::unique_ptr<RtMidiIn> in = CreateQuiet<RtMidiIn>(api, sink, clientName);
    try {
        // Nothing is dropped here: the component's callback decides.
        if (in)
            in->ignoreTypes(false, false, false);
    } catch (...) {
        return nullptr;
    }
    return in;
}

bool RtMidiInputPortListed(RtMidi::Api api, const std::string& name) noexcept
{
    // An output object lists the ports one can send to: the input ports.
    RtMidiErrorSink sink;
    std::unique_ptr<RtMidiOut> out = CreateQuiet<RtMidiOut>(api, sink, kRtMidiClientName);
    if (!out)
        return false;
    try {
        const unsigned count = out->getPortCount();
        for (unsigned i = 0; i < count; ++i) {
            if (out->getPortName(i) == name)
                return true;
        }
    } catch (...) {
    }
    return false;
}

namespace {

// The names in reports now, in its order; a port that went away between the
// count and its name comes back empty (and is reported to in's sink).
std::vector<std::string> PortNames(RtMidiIn& in)
{
    std::vector<std::string> names;
    const unsigned count = in.getPortCount();
    names.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        names.push_back(in.getPortName(i));
    return names;
}

}  // namespace

std::string RtMidiAddress(const RtMidiPort& port)
{
    return RtMidi::getApiName(port.api) + "/" + std::to_string(port.ordinal) + "/" + port.name;
}

std::optional<RtMidiPort> ParseRtMidiAddress(const std::string& address)
{
    const std::size_t apiEnd = address.find('/');
    if (apiEnd == std::string::npos)
        return std::nullopt;
    const std::size_t ordinalEnd = address.find('/', apiEnd + 1);
    if (ordinalEnd == std::string::npos || ordinalEnd == apiEnd + 1)
        return std::nullopt;
    RtMidiPort port;
    port.api = RtMidi::getCompiledApiByName(address.substr(0, apiEnd));
    if (port.api == RtMidi::UNSPECIFIED)
        return std::nullopt;
    for (std::size_t i = apiEnd + 1; i < ordinalEnd; ++i) {
        const char digit = address[i];
        if (digit < '0' || digit > '9' || port.ordinal > (std::numeric_limits<unsigned>::max() - 9) / 10)
            return std::nullopt;
        port.ordinal = port.ordinal * 10 + static_cast<unsigned>(digit - '0');
    }
    port.name = address.substr(ordinalEnd + 1);
    return port;
}

std::optional<unsigned> NthPortNamed(const std::vector<std::string>& names, const std::string& name,
                                     unsigned ordinal) noexcept
{
    unsigned before = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != name)
            continue;
        if (before == ordinal)
            return static_cast<unsigned>(i);
        ++before;
    }
    return std::nullopt;
}

bool ListRtMidiPorts(const std::vector<RtMidi::Api>& apis, std::vector<RtMidiPort>& ports) noexcept
{
    bool started = false;
    try {
        for (RtMidi::Api api : apis) {
            RtMidiErrorSink sink;
            std::unique_ptr<RtMidiIn> in = CreateQuietRtMidiIn(api, sink);
            if (!in)
                continue;
            started = true;
            std::map<std::string, unsigned> seen;
            for (std::string& name : PortNames(*in)) {
                // A port that went away while it was listed isn't listed.
                if (name.empty())
                    continue;
                const unsigned ordinal = seen[name]++;
                ports.push_back({api, std::move(name), ordinal});
            }
        }
    } catch (...) {
        // Out of memory half-way: what was listed so far stands.
    }
    return started;
}

std::optional<unsigned> FindRtMidiPort(RtMidiIn& in, const RtMidiPort& port) noexcept
{
    try {
        return NthPortNamed(PortNames(in), port.name, port.ordinal);
    } catch (...) {
        return std::nullopt;
    }
}
