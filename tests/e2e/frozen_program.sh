#!/usr/bin/env bash
# A keyboard plays fast while the program is frozen again and again (SIGSTOP,
# as a busy machine or a debugger holds it): whatever this computer loses on
# the way must be owned up to in BOX A, with a line of the window's own at the
# very place the messages went missing, and nothing may be shown twice, out of
# order, or reported lost that was not. Every note carries its own sequence
# number, so that each line of BOX A tells which message it was.
# Usage: frozen_program.sh KEYTRACE SENDER JACK_SERVER_SCRIPT
#
# The same run measures the program without freezes (bench/run_program.sh):
#   KEYTRACE_E2E_PER_SECOND   messages a second (3000)
#   KEYTRACE_E2E_MESSAGES     numbered notes sent (4 seconds' worth)
#   KEYTRACE_E2E_FREEZE       0: never freeze the program (1)
source "$(dirname "$0")/lib.sh"

readonly PER_SECOND=${KEYTRACE_E2E_PER_SECOND:-3000}
readonly MESSAGES=${KEYTRACE_E2E_MESSAGES:-$((PER_SECOND * 4))}
readonly FREEZE=${KEYTRACE_E2E_FREEZE:-1}
readonly FREEZE_EVERY=0.25 FREEZE_FOR=0.04
# Before the numbered notes: a controller, so that they start only once the
# program shows what arrives.
readonly PROBE_MESSAGE="B0 07 64" PROBE_LINE="07 - 100 - 176"

# numbered_messages COUNT: note-ons, message i carrying i in its channel (the
# bits from 14 up), note (7 to 13) and velocity (0 to 6) bytes.
numbered_messages() {
  awk -v count="$1" 'BEGIN {
    for (i = 0; i < count; i++)
      printf "%02X %02X %02X\n", 144 + int(i / 16384), int(i / 128) % 128, i % 128
  }'
}

# freeze_repeatedly PID: stops PID for FREEZE_FOR in every FREEZE_EVERY
# seconds, one line in $scratch/freezes each time, until told to end (TERM);
# PID is running again whenever this ends.
freeze_repeatedly() {
  local pid=$1 fd
  for fd in "${sender_fd[@]}"; do
    exec {fd}>&-
  done
  trap 'kill -CONT "$pid" 2>/dev/null; exit 0' TERM
  local pause
  pause=$(awk -v every="$FREEZE_EVERY" -v stopped="$FREEZE_FOR" 'BEGIN { print every - stopped }')
  while alive "$pid"; do
    sleep "$pause"
    kill -STOP "$pid" 2>/dev/null || break
    sleep "$FREEZE_FOR"
    kill -CONT "$pid" 2>/dev/null || break
    echo >>"$scratch/freezes"
  done
}

box_line_count() { printf '%s\n' "$box_text" | grep -c '' || true; }

# wait_for_quiet_box_a: reads BOX A until two reads a second apart agree.
wait_for_quiet_box_a() {
  local before="" deadline=$((SECONDS + 30))
  read_box "$BOX_A_X" "$BOX_A_Y"
  until [[ $box_text == "$before" ]]; do
    ((SECONDS < deadline)) || fail "BOX A still changing after 30 s ($(box_line_count) lines)"
    before=$box_text
    sleep 1
    read_box "$BOX_A_X" "$BOX_A_Y"
  done
}

# check_box_a SENT: maps every line of box_text (the probe first) to its
# sequence number and checks the order and the loss lines. Prints the faults,
# one a line, then "summary" and the figures; returns 1 on a fault.
check_box_a() {
  tr -d '\r' <<<"$box_text" | awk -v sent="$1" -v probe="$PROBE_LINE" -v held_up="$HELD_UP_LINE" '
    function fault(text) { faults++; if (faults <= 20) print "fault: " text }
    # A gap (or its absence) meets the loss lines written since the last
    # message line: a gap needs one, and none may claim more than the gap. A
    # line that says messages may have been lost stands for a gap or for none.
    function settle(gap, where) {
      if (gap > 0) {
        gaps++
        missing += gap
        sizes = sizes (sizes == "" ? "" : ",") gap
        if (pending == 0 && maybe == 0) {
          bare++
          bare_missing += gap
          bare_sizes = bare_sizes (bare_sizes == "" ? "" : ",") gap
          fault(gap " message(s) missing " where " with no loss line")
        } else if (claimed > gap) {
          fault("loss lines " where " claim " claimed " message(s) but " gap " are missing")
        }
      } else if (pending > 0) {
        fault(pending " loss line(s) " where " where nothing is missing")
      }
      pending = 0
      maybe = 0
      claimed = 0
    }
    # Before the probe nothing was sent: the program held up by a busy
    # machine there may say so, and nothing can be missing.
    !probed && $0 == held_up { next }
    !probed {
      probed = 1
      if ($0 != probe) fault("the first message line is \"" $0 "\", not the probe " probe)
      next
    }
    /may have been lost by this computer/ {
      loss_lines++
      maybe_lines++
      maybe++
      next
    }
    /lost by this computer/ {
      loss_lines++
      pending++
      if (match($0, /[0-9]+ messages? lost/)) claimed += substr($0, RSTART) + 0
      next
    }
    /^[0-9][0-9]+ - [0-9][0-9]+ - [0-9][0-9]+$/ {
      split($0, part, / - /)
      note = part[1] + 0; velocity = part[2] + 0; status = part[3] + 0
      if (status < 144 || status > 159 || note > 127 || velocity > 127) {
        fault("line " NR " \"" $0 "\" is no message that was sent")
        next
      }
      number = (status - 144) * 16384 + note * 128 + velocity
      if (number >= sent) {
        fault("line " NR " \"" $0 "\" is number " number ", but only " sent " were sent")
        next
      }
      shown++
      if (shown > 1 && number == last) {
        fault("number " number " shown twice (line " NR ")")
        repeats++
        next
      }
      if (number < next_number) {
        fault("number " number " (line " NR ") after " last)
        next
      }
      settle(number - next_number, "before number " number " (line " NR ")")
      last = number
      next_number = number + 1
      next
    }
    { fault("line " NR " \"" $0 "\" is neither a message nor a loss line") }
    END {
      settle(sent - next_number, "at the end")
      printf "summary: sent %d, shown %d, missing %d in %d gap(s) (sizes %s), loss lines %d (%d of them \"may have been lost\")", \
        sent, shown, missing, gaps, (sizes == "" ? "-" : sizes), loss_lines, maybe_lines
      printf "; gaps without a loss line %d (%d messages, sizes %s), repeats %d, faults %d\n", \
        bare, bare_missing, (bare_sizes == "" ? "-" : bare_sizes), repeats, faults
      exit (faults > 0)
    }'
}

attempt_body() {
  local sent=$MESSAGES
  numbered_messages "$sent" >"$scratch/numbered.txt"
  # The pace holds only with --rate: a pause of whole milliseconds between
  # messages tops out far below it.
  start_with_keyboard --rate "$PER_SECOND"
  send keyboard "$PROBE_MESSAGE"
  expect_box "BOX A (probe)" "$BOX_A_X" "$BOX_A_Y" "$PROBE_LINE"

  : >"$scratch/freezes"
  local freezer_pid=
  if ((FREEZE)); then
    freeze_repeatedly "$keytrace_pid" &
    freezer_pid=$!
    pids+=("$freezer_pid")
  fi
  local started=$EPOCHREALTIME
  # The sender stays until BOX A has been read: when it ends, its port goes,
  # which the box rightly says, and what it had not yet sent would be lost
  # on its side, not ours.
  cat "$scratch/numbered.txt" >&"${sender_fd[keyboard]}"
  # The pipe holds the last seconds' worth when cat returns: the freezes go
  # on until the sender's pace has played them too.
  local rest
  rest=$(awk -v from="$started" -v now="$EPOCHREALTIME" -v whole="$((sent / PER_SECOND))" \
    -v part="$((sent % PER_SECOND))" -v rate="$PER_SECOND" \
    'BEGIN { left = from + whole + part / rate - now; printf "%.2f", (left > 0 ? left : 0) }')
  sleep "$rest"
  local played
  played=$(awk -v from="$started" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.2f", to - from }')
  if [[ -n $freezer_pid ]]; then
    stop_pid "$freezer_pid"
    kill -CONT "$keytrace_pid"
  fi
  local freezes
  freezes=$(grep -c '' "$scratch/freezes" || true)
  log "played $sent numbered notes in $played s while keytrace was frozen $freezes time(s)"
  # Fewer freezes than half those planned (four a second): the machine was
  # too busy for this test to put the program to the proof.
  if ((FREEZE)); then
    awk -v freezes="$freezes" -v played="$played" 'BEGIN { exit !(freezes * 2 >= played * 4 - 1) }' ||
      fail "only $freezes freezes while playing for $played s"
  fi
  expect_alive

  wait_for_quiet_box_a
  finish_sender keyboard
  local report rc=0
  report=$(check_box_a "$sent") || rc=$?
  printf '%s\n' "$report" | grep -v '^summary: ' | sed 's/^/  /' >&2 || true
  local xruns=0 log_file
  for log_file in "${jack_logs[@]}"; do
    xruns=$((xruns + $("$JACK_SERVER_SCRIPT" xruns "$log_file")))
  done
  log "$(grep '^summary: ' <<<"$report"), freezes $freezes, server xrun reports $xruns, played in $played s"
  if ((rc != 0)); then
    if [[ -n ${KEYTRACE_E2E_SHOTS:-} ]]; then
      mkdir -p "$KEYTRACE_E2E_SHOTS"
      printf '%s\n' "$box_text" >"$KEYTRACE_E2E_SHOTS/frozen_program-box_a.txt"
      cp "${jack_logs[@]}" "$KEYTRACE_E2E_SHOTS/" 2>/dev/null || true
      log "BOX A as read: $KEYTRACE_E2E_SHOTS/frozen_program-box_a.txt"
    fi
    fail "BOX A does not account for every message"
  fi
  expect_only_main_window
}

# One attempt, never a second: e2e_main runs a failed attempt again when the
# server reported missed cycles, and here it always does, for the freezes make
# our client miss them; the faults this test looks for must not get a second
# chance to hide.
e2e_attempts=1
e2e_main "$@" attempt_body
