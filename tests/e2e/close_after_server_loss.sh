#!/usr/bin/env bash
# The window closes, and the program ends, at once when its JACK server has
# just died, and when it has died and come back (the keyboard picked again):
# closing a client whose server went away can hang inside JACK2's libjack,
# and the program must not hang with it. Three rounds of each.
# Usage: close_after_server_loss.sh KEYTRACE SENDER JACK_SERVER_SCRIPT
source "$(dirname "$0")/lib.sh"

attempt_body() {
  start_jack
  start_display
  local round
  for round in 1 2 3; do
    start_sender keyboard
    start_keytrace
    wait_until 10 "keytrace to open keyboard:out" connected_to_keytrace keyboard:out
    kill_jack
    end_sender keyboard || true  # its server has gone: it fails
    expect_closes_within 5 "right after its server died (round $round)"

    start_jack
    start_sender keyboard
    start_keytrace
    wait_until 10 "keytrace to open keyboard:out" connected_to_keytrace keyboard:out
    kill_jack
    end_sender keyboard || true
    start_jack
    start_sender keyboard
    pick_keyboard_again
    expect_closes_within 5 "after its server died and came back (round $round)"
    end_sender keyboard
  done
  # And the program still starts and opens the keyboard afterwards.
  start_sender keyboard
  start_keytrace
  wait_until 10 "keytrace to open keyboard:out" connected_to_keytrace keyboard:out
}

e2e_main "$@" attempt_body
