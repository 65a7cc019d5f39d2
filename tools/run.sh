#!/usr/bin/env bash
# Builds keytrace and runs it.
#
# With a display it simply starts the window. Without one (no DISPLAY) it runs
# the window on a virtual X display (Xvfb), takes screenshots from outside the
# program, prints where they are and exits 0. When the machine has no MIDI input
# device, it first starts a private JACK server and our virtual keyboard (middle
# C and D, pressed and released in a loop) and runs keytrace on that server, so
# that there is something to see. Everything it starts is stopped, by process
# id, when it ends, and every wait has a time limit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source tools/display.sh

tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target keytrace keytrace_list_inputs keytrace_midi_sender

build=$root/build/release
keytrace=$build/src/checker/keytrace
sender=$build/tools/jack/keytrace_midi_sender
scratch=$(mktemp -d)
pids=()
jack_pid=

say() { echo "run: $*" >&2; }

cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${pids[i]}"
  done
  display_stop
  if [[ -n $jack_pid ]]; then
    tools/jack/jack-server.sh stop "$jack_pid" || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; 1 on time out.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

have_display() {
  [[ -n ${WAYLAND_DISPLAY:-} ]] || { [[ -n ${DISPLAY:-} ]] && timeout 5 xdpyinfo >/dev/null 2>&1; }
}
headless=1
have_display && headless=0

keyboard=0
if ! timeout 30 "$build/tools/keytrace_list_inputs" >/dev/null 2>&1; then
  say "no MIDI input device here; starting a private JACK server and the virtual keyboard"
  export JACK_DEFAULT_SERVER=keytrace-run-$$ JACK_NO_START_SERVER=1
  jack_pid=$(tools/jack/jack-server.sh start "$JACK_DEFAULT_SERVER" "$scratch/jackd.log")
  # Without a display the screenshots are taken by a script: a slower keyboard
  # holds each key long enough to catch the window while it shows the note.
  interval=()
  ((headless)) && interval=(--interval 1000)
  "$sender" --name "virtual keyboard" --keyboard "${interval[@]}" >"$scratch/keyboard.log" 2>&1 &
  pids+=($!)
  # The keyboard's port must exist before keytrace lists the devices.
  port_listed() { timeout 5 jack_lsp | grep -xF 'virtual keyboard:out' >/dev/null; }
  wait_for 10 port_listed || {
    say "the virtual keyboard did not come up:"
    cat "$scratch/keyboard.log" >&2
    exit 1
  }
  keyboard=1
fi

if ((!headless)); then
  "$keytrace"
  exit 0
fi

# No display: a virtual one, and screenshots taken from outside the program.
display_start "$scratch" || {
  say "Xvfb did not start"
  exit 1
}

"$keytrace" >"$scratch/keytrace.log" 2>&1 &
pids+=($!)
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Keytrace - ' 2>/dev/null | head -1) || true
if [[ -z $window ]]; then
  say "the keytrace window did not show within 30 s:"
  cat "$scratch/keytrace.log" >&2
  exit 1
fi

shot=$scratch/shot.png
snap() { import -window "$window" "$shot" 2>/dev/null; }
# has_text X Y W H: the screenshot shows dark pixels (text) in that part of the
# window; boxes are white and the wallpaper is light.
has_text() {
  local darkest
  darkest=$(convert "$shot" -crop "$3x$4+$1+$2" +repage -colorspace Gray -format '%[fx:minima]' info:) || return 1
  awk -v d="$darkest" 'BEGIN { exit !(d < 0.4) }'
}
# Inside BOX A (48,87 150x129), BOX B (219,87) and the note label (269,43).
# The boxes are looked at from 10 pixels in, where the caret of an empty box
# doesn't show but every line does.
box_a_has_lines() { snap && has_text 58 91 136 121; }
box_b_and_note() { snap && has_text 229 91 136 121 && has_text 269 43 120 14; }

# wait_and_snap SECONDS CHECK FILE WHAT: waits until CHECK sees WHAT on a fresh
# screenshot and keeps that one as FILE. Only without our keyboard may it not
# come (a real one that nobody plays): then the window is taken as it is.
wait_and_snap() {
  if ! wait_for "$1" "$2"; then
    if ((keyboard)); then
      say "no $4 within $1 s; keytrace said:"
      cat "$scratch/keytrace.log" >&2
      exit 1
    fi
    say "no $4 within $1 s (nobody plays the MIDI device?); taking the window as it is"
    snap
  fi
  cp "$shot" "$3"
}

idle=$root/build/screenshot-idle.png
check=$root/build/screenshot-check.png
sleep 5 # a few notes, so that BOX A shows more than one line
wait_and_snap 20 box_a_has_lines "$idle" "lines in BOX A"

# Start a check: click the Start button (113,36 75x25 in the window's panel).
# A check that begins with the release of a key pressed before it counts -1;
# the picture is clearer when it begins with a press, so a check whose first
# line (text rows 94-102 of the box; the second line's are 107-115) comes
# without a note shown is reset (Reset at 54,36) and started again.
box_b_has_lines() { snap && has_text 229 91 136 121; }
for try in 1 2 3 4 5; do
  xdotool mousemove --window "$window" 150 48 click 1
  wait_for 10 box_b_has_lines || break
  has_text 269 43 120 14 && ! has_text 229 107 136 9 && break
  say "the check began with a release; once more"
  ((try < 5)) && xdotool mousemove --window "$window" 75 48 click 1
done
sleep 4
wait_and_snap 20 box_b_and_note "$check" "lines in BOX B and a pressed note"

echo "run: no display here, so keytrace ran on a virtual one; screenshots:"
echo "  idle, lines in BOX A:       $idle"
echo "  during a check, in BOX B:   $check"
