#!/usr/bin/env bash
# Runs in the guest windows_guest.sh boots (root: the build machine's, with
# the kernel's sequencer, Midi Through and VirMIDI 0-0 ... 0-3): every case of
# the Windows program on a real MIDI system, in one boot. Each case says
# "case NAME: ok" or "case NAME: FAILED"; the exit status is the number of
# failed cases. Wine's exit status of each Windows process is reported apart
# ("exit status"): Wine can end a process that did everything right with a
# crash of its own after a MIDI input was open (see midi_exit_control), so a
# case judges by what the process did and printed.
#
#   guest_cases.sh REPO WINE BUILD PEER OUT
set -uo pipefail
repo=$1 wine=$2 build=$3 peer=$4 out=$5
source "$repo/tests/e2e/lib.sh"
set +e

export WINEPREFIX=$build/guest/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)
scratch=$(mktemp -d)
attempt=guest
KEYTRACE_E2E_SHOTS=$out
failed=0

since_boot() { cut -d' ' -f1 /proc/uptime; }
run_case() {
  local name=$1 start=$SECONDS
  shift
  log "case $name: starting at $(since_boot) s"
  if ("$@"); then
    log "case $name: ok ($((SECONDS - start)) s)"
  else
    log "case $name: FAILED ($((SECONDS - start)) s)"
    failed=$((failed + 1))
  fi
}

display_start "$scratch" || { log "Xvfb did not start"; exit 1; }
# Kept for the whole boot: each Wine program would otherwise start its own
# server and desktop, 30-50 s apiece under the emulator.
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" "$build/tests/windows/wine_desktop_keeper.exe" </dev/null >/dev/null 2>&1 &
keeper=$!
log "Wine up at $(since_boot) s"

# --- the exit: winmm alone, then the component and driver --------------------
exit_control() {
  local output status=0
  output=$(timeout 120 "$wine" "$build/tests/windows/midi_exit_control.exe" 2>&1) || status=$?
  log "midi_exit_control printed: $output"
  log "midi_exit_control: exit status $status"
  [[ $output == *closed* ]]
}

winmm_device() {
  local status=0
  WINEPATH=$KEYTRACE_GUEST_WINEPATH timeout 300 "$wine" "$build/tests/windows/winmm_device_test.exe" --gtest_color=no \
    >"$scratch/device.log" 2>&1 || status=$?
  sed 's/^/  | /' "$scratch/device.log" >&2
  log "winmm_device_test: exit status $status"
  grep -q '^\[  PASSED  \]' "$scratch/device.log" && ! grep -q '^\[  FAILED  \]' "$scratch/device.log"
}

run_case exit_control exit_control
run_case winmm_device winmm_device

# --- keytrace.exe ---------------------------------------------------------------
readonly CLIENT_W=414 CLIENT_H=490
offset_x=0 offset_y=0
click() { xdotool mousemove --window "$window" $((offset_x + $1)) $((offset_y + $2)) click 1; }
shot=$scratch/shot.png
snap() { import -window "$window" -crop "${CLIENT_W}x${CLIENT_H}+${offset_x}+${offset_y}" +repage "$shot" 2>/dev/null; }
has_text() {
  local darkest
  darkest=$(convert "$shot" -crop "$3x$4+$1+$2" +repage -colorspace Gray -format '%[fx:minima]' info:) || return 1
  awk -v d="$darkest" 'BEGIN { exit !(d < 0.4) }'
}

# A port with letters beyond ASCII, made before the program lists its devices:
# it comes last, after Midi Through and the four VirMIDI ports. It is also
# connected to Midi Through, so its notes reach whoever has either open.
readonly NAMED_PORT="Klänge Ĳssel ÆØÅ"
mkfifo "$scratch/peer-in"
"$peer" port "$NAMED_PORT" <"$scratch/peer-in" >"$scratch/peer.log" 2>&1 &
peer_pid=$!
exec {peer_in}>"$scratch/peer-in"
wait_until_quiet 20 grep -q ready "$scratch/peer.log" || log "the named port did not come up: $(cat "$scratch/peer.log")"

note_line() { printf '%02d - %02d - %d' "$2" "$3" "$1"; }
# read_box X Y, for Wine, whose selection does not reach X's primary: a box
# without dark pixels is empty; otherwise the clipboard first holds a marker
# (xclip serves it until another program takes the clipboard), so that the
# copy shows when it has happened.
read_box() {
  snap
  if ! has_text $(($1 - 65)) 91 136 121; then
    box_text=""
    return
  fi
  local marker=marker-$RANDOM
  printf '%s' "$marker" | xclip -selection clipboard >/dev/null 2>&1 &
  wait_until 5 "the marker in the clipboard" clipboard_is "$marker"
  click "$1" "$2"
  keys ctrl+a ctrl+c ctrl+End
  wait_until 20 "the program to copy" clipboard_changed "$marker"
  box_text=$(clipboard | tr -d '\r')
}
clipboard_is() { [[ $(clipboard) == "$1" ]]; }
clipboard_changed() { [[ -n $(clipboard) && $(clipboard) != "$1" ]]; }

keytrace_pid=
start_windows_program() {
  (cd "$build/keytrace-windows" && unset WINEPATH && exec "$wine" ./keytrace.exe) >"$scratch/keytrace.log" 2>&1 &
  keytrace_pid=$!
  window=$(timeout 180 xdotool search --sync --onlyvisible --name '^Keytrace - ' 2>/dev/null | head -1) || true
  [[ -n $window ]] || { log "no keytrace window within 180 s: $(cat "$scratch/keytrace.log")"; return 1; }
  local caption
  caption=$(xdotool getwindowname "$window")
  [[ $caption == "Keytrace - v1.0.3" ]] || { log "caption: \"$caption\""; return 1; }
  eval "$(xdotool getwindowgeometry --shell "$window")"
  offset_x=$(((WIDTH - CLIENT_W) / 2))
  offset_y=$((HEIGHT - CLIENT_H - offset_x))
  click 380 200
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  log "keytrace.exe shown, caption \"$caption\""
}

first_device() {
  # The first device, opened at start-up: Midi Through, which the named
  # port feeds.
  echo "60 100" >&$peer_in
  expect_box "BOX A (the first device: Midi Through Port-0)" "$BOX_A_X" "$BOX_A_Y" "$(note_line 144 60 100)"
  snap
  cp "$shot" "$out/windows-start.png"
}

# Closing the window ends the program: judged by the program's end within a
# time; Wine's exit status is reported apart.
close_program() {
  local status=0
  click 380 200
  keys alt+F4
  wait_until_quiet 60 bash -c "! kill -0 $keytrace_pid 2>/dev/null" || { log "keytrace.exe did not end"; return 1; }
  wait "$keytrace_pid" || status=$?
  log "keytrace.exe: exit status $status; its output: $(tr '\n' ' ' <"$scratch/keytrace.log")"
}

windows_program() {
  if ! start_windows_program; then
    log "case program_start: FAILED"
    failed=$((failed + 1))
    return
  fi
  log "case program_start: ok"
  run_case first_device first_device
  if close_program; then log "case close_program: ok"; else log "case close_program: FAILED"; failed=$((failed + 1)); fi
}
windows_program

exec {peer_in}>&-
kill "$peer_pid" 2>/dev/null
"$wineserver" -k </dev/null >/dev/null 2>&1
wait "$keeper" 2>/dev/null
display_stop
log "cases done at $(since_boot) s, $failed failed"
exit "$failed"
