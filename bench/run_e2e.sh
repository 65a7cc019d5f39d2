#!/usr/bin/env bash
# Runs bench_e2e against a private JACK server (dummy backend, 48 kHz, 256
# frames a period), RUNS times, each on a fresh server, and reports the
# server's xruns beside each run's figures. A run with xruns is marked
# INVALID: the cycles the server missed carry MIDI that no client receives.
#
#   bench/run_e2e.sh BUILD_DIR [RUNS [MESSAGES [PER_SECOND]]]
#                                      defaults: 1 run, 100000 messages, 10000/s
#
# Exit status: 0 when every run finished (whatever it measured), 1 when the
# server or the benchmark failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run_e2e.sh BUILD_DIR [RUNS [MESSAGES [PER_SECOND]]]}
runs=${2:-1}
messages=${3:-100000}
rate=${4:-10000}
bench=$build/bench/bench_e2e
server_script=$here/../tools/jack/jack-server.sh

[[ -x $bench ]] || { echo "run_e2e: $bench not built (cmake --build $build --target bench_e2e)" >&2; exit 1; }
command -v jack_midi_dump >/dev/null || echo "run_e2e: jack_midi_dump not found; runs without the peer" >&2

work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then "$server_script" stop "$pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT

status=0
for run in $(seq "$runs"); do
  server=keytrace-bench-e2e-$$-$run
  log=$work/jackd-$run.log
  pid=$("$server_script" start "$server" "$log")
  # Without realtime priority the server misses cycles when the machine is
  # busy: the load goes beside the figures.
  echo "=== run $run of $runs: server $server (pid $pid), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if ! JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1 QT_QPA_PLATFORM=offscreen \
    timeout 300 "$bench" "$messages" "$rate"; then
    echo "run_e2e: bench_e2e failed in run $run" >&2
    status=1
  fi
  xruns=$("$server_script" xruns "$log")
  "$server_script" stop "$pid"
  pid=
  if ((xruns > 0)); then
    echo "server xruns: $xruns  -> run $run INVALID"
  else
    echo "server xruns: 0"
  fi
done
exit "$status"
