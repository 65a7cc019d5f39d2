#!/usr/bin/env bash
# Two keyboards are two devices: the first one is opened at start-up, picking
# the second in the list switches the input to it, during a check the list
# can't be used, and an item whose keyboard goes while the list is down opens
# no other device.
# Usage: pick_device.sh KEYTRACE SENDER JACK_SERVER_SCRIPT
source "$(dirname "$0")/lib.sh"

# pick_item_below: opens the list with a click and picks the item below the
# current one with the arrow key and Return.
pick_item_below() {
  click "$CMB_INPUT_X" "$CMB_INPUT_Y"
  wait_until 10 "the list to drop down" other_windows
  keys Down Return
  wait_until 10 "the list to close" no_other_window
}

second_released() { ! connected_to_keytrace second:out; }

only_second_connected() {
  connected_to_keytrace second:out && ! connected_to_keytrace first:out
}

attempt_body() {
  start_jack
  start_display
  start_sender first
  start_sender second
  start_keytrace
  wait_until 10 "keytrace to open first:out" connected_to_keytrace first:out
  connected_to_keytrace second:out && fail "second:out opened at start-up too"

  pick_item_below
  wait_until 10 "keytrace to switch to second:out" only_second_connected
  expect_only_main_window
  # What the first keyboard plays reaches nobody now.
  send first "90 3C 64"
  send second "90 3E 64"
  expect_box "BOX A" "$BOX_A_X" "$BOX_A_Y" "62 - 100 - 144"

  # During a check the list is disabled: a click doesn't open it.
  click "$B_START_X" "$B_START_Y"
  expect_box "BOX A after Start" "$BOX_A_X" "$BOX_A_Y" ""
  click "$CMB_INPUT_X" "$CMB_INPUT_Y"
  sleep 0.5
  expect_only_main_window
  send second "80 3E 40"
  expect_box "BOX B" "$BOX_B_X" "$BOX_B_Y" "62 - 64 - 128 <-- Release"
  only_second_connected || fail "the device changed during a check"

  # Idle again, the list works again (read anew as it drops down): back to
  # the first item, whose keyboard goes while the list is down. The device
  # the item names can't be found; no other device is opened in its place,
  # and the user is told.
  click "$B_RESET_X" "$B_RESET_Y"
  click "$CMB_INPUT_X" "$CMB_INPUT_Y"
  wait_until 10 "the list to drop down" other_windows
  finish_sender first
  keys Up Return
  expect_error_box "MIDI Input Device first:out not installed "
  wait_until 10 "keytrace to let go of second:out" second_released
  send second "90 3E 64"
  finish_sender second
  expect_box "BOX A (no device open)" "$BOX_A_X" "$BOX_A_Y" ""
  expect_only_main_window
}

e2e_main "$@" attempt_body
