#!/usr/bin/env bash
# Builds keytrace and runs it.
#
# With a display it simply starts the window. Without one (no DISPLAY) it runs
# the window on a virtual X display (Xvfb), takes screenshots from outside the
# program, prints where they are and exits 0. When the machine has no MIDI input
# device, it first starts a private JACK server and our virtual keyboard (middle
# C and D, pressed and released in a loop) and runs keytrace on that server, so
# that there is something to see. Everything it starts is stopped, by process
# id, when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target keytrace keytrace_list_inputs keytrace_midi_sender

build=$root/build/release
keytrace=$build/src/checker/keytrace
sender=$build/tools/jack/keytrace_midi_sender
scratch=$(mktemp -d)
pids=()

cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    if [[ $pid == jack:* ]]; then
      tools/jack/jack-server.sh stop "${pid#jack:}" || true
    else
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! "$build/tools/keytrace_list_inputs" >/dev/null 2>&1; then
  echo "run: no MIDI input device here; starting a private JACK server and the virtual keyboard"
  export JACK_DEFAULT_SERVER=keytrace-run-$$ JACK_NO_START_SERVER=1
  jackd_pid=$(tools/jack/jack-server.sh start "$JACK_DEFAULT_SERVER" "$scratch/jackd.log")
  pids+=("jack:$jackd_pid")
  "$sender" --name "virtual keyboard" --keyboard >"$scratch/keyboard.log" 2>&1 &
  pids+=($!)
  # The keyboard's port must exist before keytrace lists the devices.
  for _ in $(seq 50); do
    jack_lsp 2>/dev/null | grep -q '^virtual keyboard:' && break
    sleep 0.1
  done
fi

if [[ -n ${DISPLAY:-} ]]; then
  "$keytrace"
  exit 0
fi

# No display: a virtual one, and screenshots taken from outside the program.
display=:$((90 + $$ % 100))
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done

"$keytrace" >"$scratch/keytrace.log" 2>&1 &
pids+=($!)
window=$(timeout 20 xdotool search --sync --name '^Keytrace' | head -1)

sleep 3  # let a few notes from the keyboard arrive in BOX A
idle=$root/build/screenshot-idle.png
import -window "$window" "$idle"

# Start a check: click the Start button (113,36 75x25 in the window's panel).
xdotool mousemove --window "$window" 150 48 click 1
sleep 3
check=$root/build/screenshot-check.png
import -window "$window" "$check"

echo "run: no display here, so keytrace ran on a virtual one; screenshots:"
echo "  idle, lines in BOX A:       $idle"
echo "  during a check, in BOX B:   $check"
