#include "rtmidi_ports.h"

#include <iostream>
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

std::vector<RtMidiPort> ListRtMidiPorts() noexcept
{
    std::vector<RtMidiPort> ports;
    try {
        for (RtMidi::Api api : InputApis()) {
            RtMidiErrorSink sink;
            std::unique_ptr<RtMidiIn> in = CreateQuietRtMidiIn(api, sink);
            if (!in)
                continue;
            const unsigned count = in->getPortCount();
            for (unsigned i = 0; i < count; ++i) {
                std::string name = in->getPortName(i);
                // A port that went away between the count and its name comes
                // back empty (and reported to the sink): it isn't listed.
                if (!name.empty())
                    ports.push_back({api, std::move(name)});
            }
        }
    } catch (...) {
        // Out of memory half-way: what was listed so far stands.
    }
    return ports;
}

std::optional<unsigned> FindRtMidiPort(RtMidiIn& in, const std::string& name) noexcept
{
    try {
        const unsigned count = in.getPortCount();
        for (unsigned i = 0; i < count; ++i) {
            if (in.getPortName(i) == name)
                return i;
        }
    } catch (...) {
    }
    return std::nullopt;
}
