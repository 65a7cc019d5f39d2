#!/usr/bin/env bash
# Two keyboards are two devices: the one listed first is opened at start-up,
# picking the other one (the item below) switches the input to it, during a
# check the list can't be used, and an item whose keyboard goes while the
# list is down opens no other device.
#
# Which keyboard is listed first is the server's to say: JACK2 lists ports in
# the order they were made, PipeWire by node id, and it gives a freed id (a
# jack_lsp's that came and went) to the next client. So the test reads which
# one keytrace opened and calls it "listed"; the other one is "below".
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

one_connected() { connected_to_keytrace first:out || connected_to_keytrace second:out; }

below_released() { ! connected_to_keytrace "$below:out"; }

only_below_connected() {
  connected_to_keytrace "$below:out" && ! connected_to_keytrace "$listed:out"
}

attempt_body() {
  start_jack
  start_display
  start_sender first
  start_sender second
  start_keytrace
  wait_until 10 "keytrace to open a keyboard" one_connected
  if connected_to_keytrace first:out; then
    listed=first below=second
  else
    listed=second below=first
  fi
  log "opened at start-up: $listed:out"
  if [[ ${KEYTRACE_JACK_SERVER_KIND:-jackd} == jackd && $listed != first ]]; then
    fail "JACK2 lists first:out first, but keytrace opened $listed:out"
  fi
  connected_to_keytrace "$below:out" && fail "$below:out opened at start-up too"

  pick_item_below
  wait_until 10 "keytrace to switch to $below:out" only_below_connected
  expect_only_main_window
  # What the keyboard listed first plays reaches nobody now.
  send "$listed" "90 3C 64"
  send "$below" "90 3E 64"
  expect_box "BOX A" "$BOX_A_X" "$BOX_A_Y" "62 - 100 - 144"

  # During a check the list is disabled: a click doesn't open it.
  click "$B_START_X" "$B_START_Y"
  expect_box "BOX A after Start" "$BOX_A_X" "$BOX_A_Y" ""
  click "$CMB_INPUT_X" "$CMB_INPUT_Y"
  sleep 0.5
  expect_only_main_window
  send "$below" "80 3E 40"
  expect_box "BOX B" "$BOX_B_X" "$BOX_B_Y" "62 - 64 - 128 <-- Release"
  only_below_connected || fail "the device changed during a check"

  # Idle again, the list works again (read anew as it drops down): back to
  # the first item, whose keyboard goes while the list is down. The device
  # the item names can't be found; no other device is opened in its place,
  # and the user is told.
  click "$B_RESET_X" "$B_RESET_Y"
  click "$CMB_INPUT_X" "$CMB_INPUT_Y"
  wait_until 10 "the list to drop down" other_windows
  finish_sender "$listed"
  keys Up Return
  expect_error_box "MIDI Input Device $listed:out not installed "
  wait_until 10 "keytrace to let go of $below:out" below_released
  send "$below" "90 3E 64"
  finish_sender "$below"
  expect_box "BOX A (no device open)" "$BOX_A_X" "$BOX_A_Y" ""
  expect_only_main_window
}

e2e_main "$@" attempt_body
