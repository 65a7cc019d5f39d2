// The cost of a device count (midiInGetNumDevs) with a JACK server running and
// one MIDI device on it, every count after the first: the platform's driver
// against macOS's (the service driver over RtMidi, on every API RtMidi has
// here) and against the floor, one jack_get_ports on a
// client that is already open, in the same run.
//
// Needs a running server (JACK_DEFAULT_SERVER, JACK_NO_START_SERVER=1) with a
// MIDI output port: bench/run_device_count.sh starts both.
#include "platform/driver.h"
#include "platform/rtmidi/rtmidi_ports.h"
#include "platform/rtmidi/rtmidi_service.h"

#include <benchmark/benchmark.h>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <memory>

namespace {

void BM_PlatformDriverCount(benchmark::State& state)
{
    std::unique_ptr<MidiInDriver> driver = CreatePlatformDriver();
    if (driver->midiInGetNumDevs() == 0) {
        state.SkipWithError("no device: is a JACK server with a MIDI port running?");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(driver->midiInGetNumDevs());
}
BENCHMARK(BM_PlatformDriverCount)->Unit(benchmark::kMicrosecond);

void BM_RtMidiDriverCount(benchmark::State& state)
{
    std::unique_ptr<MidiInDriver> driver = CreateRtMidiServiceDriver(InputApis());
    if (driver->midiInGetNumDevs() == 0) {
        state.SkipWithError("no device: is a JACK server with a MIDI port running?");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(driver->midiInGetNumDevs());
}
BENCHMARK(BM_RtMidiDriverCount)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_JackGetPortsOnAnOpenClient(benchmark::State& state)
{
    jack_client_t* client = jack_client_open("keytrace-bench-count", JackNoStartServer, nullptr);
    if (client == nullptr) {
        state.SkipWithError("no JACK server");
        return;
    }
    for (auto _ : state) {
        const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
        benchmark::DoNotOptimize(ports);
        jack_free(ports);
    }
    jack_client_close(client);
}
BENCHMARK(BM_JackGetPortsOnAnOpenClient)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
