#!/usr/bin/env bash
# Runs bench_device_count against a private JACK server (tools/jack/jack-server.sh)
# with one MIDI device on it (keytrace_midi_sender), then stops both.
#
#   bench/run_device_count.sh BUILD_DIR [benchmark options...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run_device_count.sh BUILD_DIR [benchmark options...]}
shift
bench=$build/bench/bench_device_count
sender=$build/tools/jack/keytrace_midi_sender
server_script=$here/../tools/jack/jack-server.sh
[[ -x $bench && -x $sender ]] || {
  echo "run_device_count: build bench_device_count and keytrace_midi_sender in $build first" >&2
  exit 1
}
work=$(mktemp -d)
server=keytrace-bench-count-$$
pid=$("$server_script" start "$server" "$work/jackd.log")
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
sleep 1000 | timeout 600 "$sender" --name "bench keyboard" - &
sender_pid=$!
cleanup() {
  kill "$sender_pid" 2>/dev/null || true
  wait "$sender_pid" 2>/dev/null || true
  "$server_script" stop "$pid"
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do
  timeout 2 jack_lsp 2>/dev/null | grep -q '^bench keyboard:out' && break
  sleep 0.1
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$@"
echo "server xruns: $("$server_script" xruns "$work/jackd.log")"
