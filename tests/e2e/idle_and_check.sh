#!/usr/bin/env bash
# The main road: what a keyboard plays shows up raw in BOX A while idle; after
# Start only presses and releases show up, annotated, in BOX B; Reset empties
# both boxes and the window is idle again.
# Usage: idle_and_check.sh KEYTRACE SENDER JACK_SERVER_SCRIPT
source "$(dirname "$0")/lib.sh"

# PipeWire's JACK MIDI (0.3.65) hands a note-on of velocity 0 on as a note-off
# of velocity 64 (jack_midi_dump, between two clients of its libjack, shows
# the same): the box shows what arrived, which still counts as a release.
if [[ ${KEYTRACE_JACK_SERVER_KIND:-jackd} == pipewire ]]; then
  readonly SILENT_C_LINE="60 - 64 - 128" SILENT_D_LINE="62 - 64 - 143 <-- Release"
else
  readonly SILENT_C_LINE="60 - 00 - 144" SILENT_D_LINE="62 - 00 - 159 <-- Release"
fi

attempt_body() {
  # Device 0, the only one, is opened and started without a click.
  start_with_keyboard
  [[ $(xdotool getwindowname "$window") == "Keytrace - v1.0.3" ]] || fail "caption: $(xdotool getwindowname "$window")"
  expect_box "BOX A at start" "$BOX_A_X" "$BOX_A_Y" ""

  # Idle: every message, whatever its kind, is one raw line.
  send keyboard "90 3C 64" "80 3C 40" "90 3C 00" "B0 07 64" "90 05 09" "C0 05" "F0 7E 7F 06 01 F7"
  expect_box "BOX A (idle)" "$BOX_A_X" "$BOX_A_Y" "60 - 100 - 144
60 - 64 - 128
$SILENT_C_LINE
07 - 100 - 176
05 - 09 - 144
05 - 00 - 192
00 - 00 - 240"
  expect_box "BOX B (idle)" "$BOX_B_X" "$BOX_B_Y" ""

  click "$B_START_X" "$B_START_Y"
  expect_box "BOX A after Start" "$BOX_A_X" "$BOX_A_Y" ""

  # A check: middle C and D pressed and released (velocity 0 and note-off both
  # release, on any channel); controller, program change and system-exclusive
  # add nothing.
  send keyboard "90 3C 64" "B0 07 64" "80 3C 40" "C0 05" "9F 3E 50" "F0 7E 7F 06 01 F7" "9F 3E 00" "E0 00 40" "91 40 7F"
  expect_box "BOX B (check)" "$BOX_B_X" "$BOX_B_Y" "60 - 100 - 144 <-- Press
60 - 64 - 128 <-- Release
62 - 80 - 159 <-- Press
$SILENT_D_LINE
64 - 127 - 145 <-- Press"
  expect_box "BOX A (check)" "$BOX_A_X" "$BOX_A_Y" ""

  click "$B_RESET_X" "$B_RESET_Y"
  expect_box "BOX B after Reset" "$BOX_B_X" "$BOX_B_Y" ""
  # Idle again: the next message goes to BOX A.
  send keyboard "80 40 40"
  expect_box "BOX A after Reset" "$BOX_A_X" "$BOX_A_Y" "64 - 64 - 128"
  expect_box "BOX B after Reset" "$BOX_B_X" "$BOX_B_Y" ""
  expect_only_main_window
}

e2e_main "$@" attempt_body
