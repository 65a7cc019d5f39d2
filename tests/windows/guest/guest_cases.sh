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

# KEYTRACE_GUEST_CASES (names, or "all") runs only some of them, to iterate.
wanted() { [[ ${KEYTRACE_GUEST_CASES:-all} == all || " $KEYTRACE_GUEST_CASES " == *" $1 "* ]]; }
wanted exit_control && run_case exit_control exit_control
wanted winmm_device && run_case winmm_device winmm_device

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
# region X Y W H: a fingerprint of what the window shows there.
region() { convert "$shot" -crop "$3x$4+$1+$2" +repage -colorspace Gray -depth 8 gray:- | md5sum; }

# A port with letters beyond ASCII, made before the program lists its devices:
# it comes last, after Midi Through and the four VirMIDI ports.
readonly NAMED_PORT="Klänge Ĳssel ÆØÅ"
mkfifo "$scratch/peer-in"
"$peer" port "$NAMED_PORT" <"$scratch/peer-in" >"$scratch/peer.log" 2>&1 &
peer_pid=$!
exec {peer_in}>"$scratch/peer-in"
wait_until_quiet 20 grep -q ready "$scratch/peer.log" || log "the named port did not come up: $(cat "$scratch/peer.log")"

note_line() { printf '%02d - %02d - %d' "$2" "$3" "$1"; }
# send RAWMIDI PER-SECOND BYTES-FILE: as a keyboard on VirMIDI 0-n plays it.
send_file() { timeout 120 "$peer" send "$1" "$2" "$3" 2>>"$scratch/peer.log"; }
# send_note RAWMIDI STATUS NOTE VELOCITY: one message, written at once.
send_note() { printf "\\x$(printf %02x "$2")\\x$(printf %02x "$3")\\x$(printf %02x "$4")" >"$1"; }

# read_box X Y, for Wine, whose selection does not reach X's primary: a box
# without dark pixels is empty; otherwise the clipboard first holds a marker
# (xclip serves it until another program takes the clipboard), so that the
# copy shows when it has happened.
eval "$(declare -f read_box | sed '1s/read_box/read_box_on_linux/')"
on_linux=
read_box() {
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  if [[ -n $on_linux ]]; then
    read_box_on_linux "$@"
    return
  fi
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
# Exactly, with no line taken out: on Windows nothing stands for a JACK cycle.
box_is() {
  read_box "$1" "$2"
  [[ $box_text == "$3" ]]
}
# expect_exactly SECONDS NAME X Y EXPECTED: expect_box for a box of any
# length, with the first difference shown.
expect_exactly() {
  local deadline=$((SECONDS + $1)) name=$2
  until box_is "$3" "$4" "$5"; do
    if ((SECONDS >= deadline)); then
      log "$name: $(grep -c '' <<<"$box_text") lines, not as expected; the first difference (< expected, > shown):"
      # Files: the guest has no /dev/fd for <(...).
      printf '%s\n' "$5" >"$scratch/expected"
      printf '%s\n' "$box_text" >"$scratch/shown"
      cp "$scratch/shown" "$out/last-shown.txt"
      diff "$scratch/expected" "$scratch/shown" | grep '^<' | head -n 4 | sed 's/^/  | /' >&2
      diff "$scratch/expected" "$scratch/shown" | grep '^>' | head -n 4 | sed 's/^/  | /' >&2
      return 1
    fi
    sleep 1
  done
}
box_a() { box_is "$BOX_A_X" "$BOX_A_Y" "$1"; }
# Start then Reset empties both boxes.
clear_boxes() {
  click "$B_START_X" "$B_START_Y"
  sleep 0.5
  click "$B_RESET_X" "$B_RESET_Y"
  wait_until 20 "BOX A to empty" box_a ""
}

# pick KEYS...: gives the closed device list the keyboard focus, as a user
# does with Tab (the explanation is last in the tab order, the list first),
# then presses KEYS there; each step that changes the selection reopens a
# device. Not with a click on the list: that opens it, and under Wine keys
# pressed while it is open reach it only now and then. Under the emulator
# the program may take seconds over a key, and the next must not come before:
# each is done when the list looks different (a key that moves nowhere, as Up
# on the first item, waits a few seconds).
readonly LIST=(${CMB_INPUT_X} ${CMB_INPUT_Y} 200 22)
list_looks() { snap; region $((LIST[0] - LIST[2] / 2)) $((LIST[1] - LIST[3] / 2)) "${LIST[2]}" "${LIST[3]}"; }
list_changed() { [[ $(list_looks) != "$1" ]]; }
pick() {
  local before key
  click "$MEMO3_X" "$MEMO3_Y"
  for key in Tab "$@"; do
    before=$(list_looks)
    keys "$key"
    wait_until_quiet 6 list_changed "$before" || log "the list looks the same after $key"
  done
  sleep 0.5
}

# The devices Wine has, and how each one is played: Midi Through through the
# named port's client, the VirMIDI ports through their raw devices, the named
# port itself. Wine lists them in an order of its own (ports of programs, as
# the named one, before the kernel's), and the program shows Wine's order.
readonly DEVICES=("Midi Through Port-0" "VirMIDI 0-0" "VirMIDI 0-1" "VirMIDI 0-2" "VirMIDI 0-3" "$NAMED_PORT")
play_device() { # INDEX NOTE VELOCITY
  case $1 in
    0) echo "through $2 $3" >&$peer_in ;;
    5) echo "$2 $3" >&$peer_in ;;
    *) send_note /dev/snd/midiC0D$(($1 - 1)) 0x90 "$2" "$3" ;;
  esac
}
# open_device: sets open to the index in DEVICES of the one device open, by
# playing a different note on each: exactly one of them must arrive.
round=0
open_device() {
  local i
  round=$((round + 1))
  # Emptied without a look: lines left over would fail the check below.
  click "$B_START_X" "$B_START_Y"
  sleep 0.5
  click "$B_RESET_X" "$B_RESET_Y"
  sleep 0.5
  for i in "${!DEVICES[@]}"; do
    play_device "$i" $((40 + i)) "$round"
  done
  local deadline=$((SECONDS + 10))
  until read_box "$BOX_A_X" "$BOX_A_Y"; [[ -n $box_text ]]; do
    ((SECONDS < deadline)) || { log "no device's note arrived"; return 1; }
  done
  # A second device's note would not come much later.
  sleep 1
  read_box "$BOX_A_X" "$BOX_A_Y"
  for i in "${!DEVICES[@]}"; do
    if [[ $box_text == "$(note_line 144 $((40 + i)) "$round")" ]]; then
      open=$i
      return 0
    fi
  done
  log "not one device's note, but:"
  printf '%s\n' "$box_text" | sed 's/^/  | /' >&2
  log "the sequencer's connections:"
  grep -E '^Client|Connect' /proc/asound/seq/clients | sed 's/^/  | /' >&2
  return 1
}

keytrace_pid=
start_windows_program() {
  (cd "$build/keytrace-windows" && unset WINEPATH && exec "$wine" ./keytrace.exe) >"$scratch/keytrace.log" 2>&1 &
  keytrace_pid=$!
  # Searched again and again: one search ends at once, with nothing, when a
  # window it looks at goes away meanwhile, as Wine's do while it starts.
  local deadline=$((SECONDS + 180))
  until window=$(xdotool search --onlyvisible --name '^Keytrace - ' 2>/dev/null | head -1); [[ -n $window ]]; do
    ((SECONDS < deadline)) || { log "no keytrace window within 180 s: $(cat "$scratch/keytrace.log")"; return 1; }
    sleep 1
  done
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
  open_device || return 1
  echo "$open" >"$scratch/first"
  log "open at start-up: ${DEVICES[open]}"
  snap
  cp "$shot" "$out/windows-start.png"
}

# Each item opens another of Wine's devices, the first item the one open at
# start-up, and there is no item more.
device_list() {
  local i seen=() order=()
  pick Home
  open_device || return 1
  [[ $open == "$(cat "$scratch/first")" ]] || { log "the first item opens ${DEVICES[open]}, not the device open at start-up"; return 1; }
  seen[open]=1 order+=("$open")
  for ((i = 1; i < ${#DEVICES[@]}; i++)); do
    pick Down
    open_device || return 1
    [[ -z ${seen[open]:-} ]] || { log "item $((i + 1)) opens ${DEVICES[open]} again"; return 1; }
    seen[open]=1 order+=("$open")
  done
  pick Down
  open_device || return 1
  [[ $open == "${order[-1]}" ]] || { log "a step past the last item opens ${DEVICES[open]}"; return 1; }
  echo "${order[*]}" >"$scratch/order"
  for i in "${!order[@]}"; do log "list item $((i + 1)): ${DEVICES[order[i]]}"; done
}

# go_to INDEX: Home, then Down to the device's item, in the list's order.
go_to() {
  local order i steps=()
  # KEYTRACE_GUEST_ORDER: the order device_list found, to run a case without it.
  [[ -f $scratch/order ]] || echo "${KEYTRACE_GUEST_ORDER:-}" >"$scratch/order"
  read -ra order <"$scratch/order"
  ((${#order[@]} > 0)) || { log "the list's order is not known"; return 1; }
  for ((i = 0; i < ${#order[@]} && order[i] != $1; i++)); do steps+=(Down); done
  pick Home "${steps[@]}"
}

# From the first item to VirMIDI 0-1: it opens, and the first one is closed.
another_device() {
  go_to 2 || return 1
  open_device || return 1
  [[ $open == 2 ]] || { log "${DEVICES[open]} open, not ${DEVICES[2]}"; return 1; }
}

# The numbered notes, each once, in order, and nothing else: no loss line.
numbered_notes() {
  local count=$1 rate=$2 expected
  "$peer" numbered "$count" >"$scratch/numbered"
  expected=$(awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "%02d - %02d - 144\n", i % 128, 1 + int(i / 128) % 127 }')
  clear_boxes
  send_file /dev/snd/midiC0D0 "$rate" "$scratch/numbered" || { log "the peer could not send"; return 1; }
  log "$count notes at $rate a second: $(tail -n 1 "$scratch/peer.log")"
  expect_exactly 60 "BOX A after $count notes at $rate a second" "$BOX_A_X" "$BOX_A_Y" "$expected" || return 1
  log "BOX A after $count notes at $rate a second: all $count, each once, in order, nothing else"
}

keyboard_notes() {
  local rate
  go_to 1 || return 1
  for rate in ${KEYTRACE_GUEST_RATES:-4000}; do
    numbered_notes 10000 "$rate" || return 1
  done
}

# The Linux program in the same guest opens its first device; VirMIDI 0-0,
# which the Windows program picks, is also connected to Midi Through, so
# that the Linux program gets the same bytes at once whichever of the two it
# lists first.
linux_window=
same_as_linux() {
  local linux_program=${KEYTRACE_GUEST_LINUX_PROGRAM:-$repo/build/debug/src/checker/keytrace}
  [[ -x $linux_program ]] || { log "no Linux program at $linux_program (build the debug preset)"; return 1; }
  go_to 1 || return 1
  "$peer" connect "VirMIDI 0-0" 14:0 2>>"$scratch/peer.log" || { log "$(tail -n 1 "$scratch/peer.log")"; return 1; }
  JACK_NO_START_SERVER=1 "$linux_program" >"$scratch/linux.log" 2>&1 &
  linux_pid=$!
  local windows_window=$window
  trap 'kill $linux_pid 2>/dev/null' EXIT
  local deadline=$((SECONDS + 120))
  until linux_window=$(xdotool search --onlyvisible --name '^Keytrace - ' 2>/dev/null | grep -vx "$windows_window" | head -1); [[ -n $linux_window ]]; do
    ((SECONDS < deadline)) || { log "no Linux window: $(cat "$scratch/linux.log")"; return 1; }
    sleep 1
  done
  # Side by side: a click must reach the window it is meant for.
  xdotool windowmove --sync "$windows_window" 0 0 2>/dev/null || true
  xdotool windowmove --sync "$linux_window" 600 0 2>/dev/null || true
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  log "the Windows program at $X,$Y ${WIDTH}x$HEIGHT, the Linux program at $(xdotool getwindowgeometry "$linux_window" | tr -s ' \n' ' ')"
  clear_boxes
  "$peer" every-kind >"$scratch/every-kind"
  send_file /dev/snd/midiC0D0 1000 "$scratch/every-kind" || { log "the peer could not send"; return 1; }
  # The last message shown is a note-off on channel 16.
  local last_line linux_text
  last_line=$(note_line 143 127 0)
  window=$linux_window on_linux=1 offset_x=0 offset_y=0
  wait_until 60 "the Linux program's last line" eval '[[ $(read_box "$BOX_A_X" "$BOX_A_Y"; printf "%s" "$box_text") == *"$last_line" ]]'
  read_box "$BOX_A_X" "$BOX_A_Y"
  linux_text=$box_text
  window=$windows_window on_linux=
  eval "$(xdotool getwindowgeometry --shell "$window")"
  offset_x=$(((WIDTH - CLIENT_W) / 2))
  offset_y=$((HEIGHT - CLIENT_H - offset_x))
  grep -q "$last_line" <<<"$linux_text" || { log "the Linux program's BOX A lacks $last_line"; return 1; }
  printf '%s\n' "$linux_text" >"$out/every-kind-linux.txt"
  expect_exactly 30 "BOX A on Windows, against the Linux program's" "$BOX_A_X" "$BOX_A_Y" "$linux_text" || return 1
  log "the same $(grep -c '' <<<"$linux_text") lines ($(wc -c <<<"$linux_text") bytes) on Windows as on Linux"
}

# A check run on VirMIDI 0-0: the note label ("You pressed a " and the
# note's name) and the key counter are judged by what they show against what
# they showed before.
readonly NOTE_LABEL=(272 43 135 14) KEY_COUNTER=(347 219 30 15)
# A run lasts 30 s, and the emulator is slow at reading boxes back: the
# labels are looked at after each message, BOX B once at the end.
labels() { snap; echo "$(region "${NOTE_LABEL[@]}") $(region "${KEY_COUNTER[@]}")"; }
labels_changed() { [[ $(labels) != "$1" ]]; }
# press STATUS NOTE VELOCITY: plays it and waits until the labels change;
# sets name and count to what they show then.
shown=
press() {
  send_note /dev/snd/midiC0D0 "$@"
  local deadline=$((SECONDS + 10)) now
  until now=$(labels); [[ $now != "$shown" ]]; do
    ((SECONDS < deadline)) || { log "the labels did not change after $*"; break; }
  done
  shown=$now name=${now% *} count=${now#* }
}
# bad WHAT: the check run fails, with a picture of the window.
bad() {
  cp "$shot" "$out/check_run.png"
  log "$* (picture: $out/check_run.png)"
  return 1
}
check_run() {
  local no_key c_name one_key two_keys name count
  go_to 1 || return 1
  clear_boxes
  click "$B_START_X" "$B_START_Y"
  sleep 1
  shown=$(labels)
  no_key=${shown#* }
  has_text "${NOTE_LABEL[@]}" && { bad "the note label shows a name before any press"; return 1; }
  press 0x90 60 100
  c_name=$name one_key=$count
  has_text "${NOTE_LABEL[@]}" || { bad "the note label shows no name after a press"; return 1; }
  [[ $one_key != "$no_key" ]] || { bad "the key counter did not change at the first press"; return 1; }
  send_note /dev/snd/midiC0D0 0xB0 7 100
  press 0x90 62 90
  two_keys=$count
  has_text "${NOTE_LABEL[@]}" && [[ $name != "$c_name" ]] || { bad "the note label shows no other name for 62 than for 60"; return 1; }
  [[ $two_keys != "$one_key" && $two_keys != "$no_key" ]] || { bad "the key counter shows the same for two keys as for fewer"; return 1; }
  press 0x80 60 64
  [[ $count == "$one_key" ]] || { bad "the key counter does not show one key after a release"; return 1; }
  has_text "${NOTE_LABEL[@]}" && { bad "a release left a name in the note label"; return 1; }
  press 0x90 62 0
  [[ $count == "$no_key" ]] || { bad "the key counter does not show 0 after a velocity-0 note-on released the last key"; return 1; }
  expect_box "BOX B" "$BOX_B_X" "$BOX_B_Y" "$(note_line 144 60 100) <-- Press
$(note_line 144 62 90) <-- Press
$(note_line 128 60 64) <-- Release
$(note_line 144 62 0) <-- Release"
  box_a "" || { bad "BOX A shows lines during the run: $box_text"; return 1; }
  click "$B_RESET_X" "$B_RESET_Y"
  expect_box "BOX B after Reset" "$BOX_B_X" "$BOX_B_Y" ""
  send_note /dev/snd/midiC0D0 0x90 64 70
  expect_box "BOX A after Reset" "$BOX_A_X" "$BOX_A_Y" "$(note_line 144 64 70)"
}

# The open list as a picture, for a person to read its letters; last, since
# it opens the list.
list_picture() {
  click "$CMB_INPUT_X" "$CMB_INPUT_Y"
  sleep 3
  import -window root "$out/windows-list.png" 2>/dev/null
  keys Escape
  log "the open list: $out/windows-list.png"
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

# The cases after the start need the program; they run in this order, each
# from where the one before left it.
windows_program() {
  if ! start_windows_program; then
    log "case program_start: FAILED"
    failed=$((failed + 1))
    return
  fi
  log "case program_start: ok"
  local name
  for name in first_device device_list another_device keyboard_notes same_as_linux check_run; do
    wanted "$name" && run_case "$name" "$name"
  done
  list_picture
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
