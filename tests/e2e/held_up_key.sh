#!/usr/bin/env bash
# A key pressed while the program is held up (stopped with SIGSTOP, as a busy
# machine or a debugger holds it) never reaches it: JACK runs the cycles that
# carried it without us, and what they held is gone. The cycles on either
# side of it are empty, so nothing can count the loss; the box must still not
# pass over it in silence: it says that messages may have been lost, where the
# key went missing, and then shows what came after.
# Usage: held_up_key.sh KEYTRACE SENDER JACK_SERVER_SCRIPT
source "$(dirname "$0")/lib.sh"

attempt_body() {
  start_with_keyboard
  send keyboard "B0 07 64"
  expect_box "BOX A (before)" "$BOX_A_X" "$BOX_A_Y" "07 - 100 - 176"

  kill -STOP "$keytrace_pid"
  send keyboard "90 3C 64"
  # Time enough for the sender to hand the key to the server, and for many
  # empty cycles to follow it.
  sleep 1
  kill -CONT "$keytrace_pid"
  send keyboard "80 3C 40"
  keep_held_up_lines=1
  expect_box "BOX A (after the hold-up)" "$BOX_A_X" "$BOX_A_Y" "07 - 100 - 176
$HELD_UP_LINE
60 - 64 - 128"
}

e2e_main "$@" attempt_body
