#!/usr/bin/env bash
# The JACK server dies during a check: BOX B says the device has gone, the
# program goes on running and answering the user, and once a server is back,
# picking the keyboard again brings its notes in again.
# Usage: server_loss.sh KEYTRACE SENDER JACK_SERVER_SCRIPT
source "$(dirname "$0")/lib.sh"

attempt_body() {
  start_with_keyboard
  click "$B_START_X" "$B_START_Y"
  send keyboard "90 3C 64"
  expect_box "BOX B (check)" "$BOX_B_X" "$BOX_B_Y" "60 - 100 - 144 <-- Press"

  kill_jack
  # The check goes on, and says that nothing more will come.
  expect_box "BOX B (server gone)" "$BOX_B_X" "$BOX_B_Y" \
    $'60 - 100 - 144 <-- Press\n-- the device has gone away: nothing more will arrive from it --'
  end_sender keyboard || true  # its server has gone: it fails
  sleep 1
  expect_alive
  [[ $(xdotool getwindowname "$window") == "Keytrace - v1.0.3" ]] || fail "caption: $(xdotool getwindowname "$window")"
  # Reset still works: both boxes empty, and the window is idle.
  click "$B_RESET_X" "$B_RESET_Y"
  expect_box "BOX B after Reset" "$BOX_B_X" "$BOX_B_Y" ""
  expect_only_main_window

  # A server of the same name and the same keyboard are back; the list still
  # names the keyboard, and picking it opens it again.
  start_jack
  start_sender keyboard
  pick_keyboard_again
  expect_only_main_window
  send keyboard "90 3E 64"
  expect_box "BOX A (new server)" "$BOX_A_X" "$BOX_A_Y" "62 - 100 - 144"
  click "$B_START_X" "$B_START_Y"
  send keyboard "80 3E 40"
  expect_box "BOX B (new server)" "$BOX_B_X" "$BOX_B_Y" "62 - 64 - 128 <-- Release"
}

e2e_main "$@" attempt_body
