# Shared by the end-to-end tests: the built keytrace on its own virtual X
# display (Xvfb), fed by our JACK MIDI sender over a private JACK server, driven
# with xdotool the way a user drives it, and read the way support asks users
# to: click into a box, select all, copy, paste (here: xclip).
#
# A test script sources this file, defines a function that does one whole
# attempt, and ends with `e2e_main KEYTRACE SENDER JACK_SERVER_SCRIPT FUNCTION`.
# Every wait has a time limit; everything an attempt starts is stopped by
# process id when the attempt ends, however it ends.

set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/display.sh"

# Positions inside the window's client area (the panel fills it).
readonly CMB_INPUT_X=148 CMB_INPUT_Y=19
readonly B_RESET_X=75 B_RESET_Y=48
readonly B_START_X=150 B_START_Y=48
readonly BOX_A_X=123 BOX_A_Y=150
readonly BOX_B_X=294 BOX_B_Y=150
readonly MEMO3_X=200 MEMO3_Y=300

readonly EXPLANATION='Explanation:
Select an input device and click Start.
Press middle C. This should produce 1 line in BOX B.
Release middle C. This should produce 1 line in BOX B.
Press a D. This should produce 1 line in BOX B.
Release the D. This should produce 1 line in BOX B.

If you see 4 lines, than you can use our software!
Check also if "Number of keys pressed" is correct.

If you don'\''t see 4 lines, click Reset and do the following:

Select an input device. DON'\''T PRESS START.
Press middle C. This should produce 1 line in BOX A.
Release middle C. This should produce 1 line in BOX A.
Press a D. This should produce 1 line in BOX A.
Release the D. This should produce 1 line in BOX A.

Copy and paste the results from BOX A and mail them to us through our contact 
form on the 
website.'

log() { echo "e2e: $*" >&2; }

# fail MESSAGE: ends the attempt. With KEYTRACE_E2E_SHOTS set to a folder, a
# screenshot of the window as it was is left there.
fail() {
  log "FAIL: $*"
  if [[ -n ${KEYTRACE_E2E_SHOTS:-} && -n ${window:-} ]]; then
    local shot=$KEYTRACE_E2E_SHOTS/$(basename "$0" .sh)-$attempt.png
    mkdir -p "$KEYTRACE_E2E_SHOTS"
    timeout 10 import -window root "$shot" 2>/dev/null && log "screenshot: $shot"
  fi
  exit 1
}

# wait_until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null; do
    ((SECONDS < deadline)) || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

# wait_until_quiet SECONDS COMMAND...: like wait_until, but returns 1 on time out.
wait_until_quiet() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

alive() { kill -0 "$1" 2>/dev/null; }

# --- one attempt: the processes it owns ---------------------------------------

pids=()        # stopped in reverse order
jack_pids=()   # servers, stopped through the server script
declare -A sender_pid sender_fd

cleanup() {
  local i name fd
  for name in "${!sender_fd[@]}"; do
    fd=${sender_fd[$name]}
    exec {fd}>&- 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${pids[i]}"
  done
  display_stop
  for i in "${jack_pids[@]}"; do
    "$JACK_SERVER_SCRIPT" stop "$i" || true
  done
}

# without_senders COMMAND...: runs COMMAND without the write ends of the
# senders' input, which would otherwise keep a sender from seeing the end of
# its input for as long as COMMAND (or anything it starts) lives.
without_senders() {
  local fd
  for fd in "${sender_fd[@]}"; do
    exec {fd}>&-
  done
  exec "$@"
}

# A display of its own (tools/display.sh), so tests running side by side never
# share one; it holds none of the senders' descriptors.
start_display() {
  display_start "$scratch" || fail "Xvfb did not start"
}

# start_jack: a private server; the same name each time within an attempt, so
# that a restarted server is the one the program knew. With
# KEYTRACE_JACK_SERVER_KIND=pipewire it is a PipeWire, found through the
# attempt's own XDG_RUNTIME_DIR (its libjack ignores the server's name).
start_jack() {
  export JACK_DEFAULT_SERVER=keytrace-e2e-$$-$attempt JACK_NO_START_SERVER=1
  if [[ ${KEYTRACE_JACK_SERVER_KIND:-jackd} == pipewire ]]; then
    export XDG_RUNTIME_DIR=$scratch/runtime
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  fi
  local log=$scratch/jackd-${#jack_logs[@]}.log
  jack_logs+=("$log")
  jack_pids+=("$(without_senders "$JACK_SERVER_SCRIPT" start "$JACK_DEFAULT_SERVER" "$log")")
}

# kill_jack: the server dies the way a crashed one does, without telling its
# clients; returns once it is gone.
kill_jack() {
  local pid=${jack_pids[-1]}
  kill -KILL "$pid"
  wait_until 10 "jackd to end" bash -c "! kill -0 $pid 2>/dev/null"
}

# (grep reads to the end in these pipes: with pipefail, a writer cut short by
# an early exit of grep -q would fail the check.)
port_listed() { timeout 5 jack_lsp 2>/dev/null | grep -xF "$1" >/dev/null; }

# start_sender NAME [OPTION...]: a MIDI sender whose JACK port is NAME:out,
# with the sender's OPTIONs (--rate N...), and which sends what
# `send NAME MESSAGE...` writes to it.
start_sender() {
  local name=$1 fifo=$scratch/$1.fifo
  shift
  rm -f "$fifo"
  mkfifo "$fifo"
  (without_senders "$SENDER" --name "$name" "$@" - <"$fifo" >"$scratch/$name.log" 2>&1) &
  sender_pid[$name]=$!
  pids+=($!)
  local fd
  exec {fd}>"$fifo"
  sender_fd[$name]=$fd
  wait_until 10 "port $name:out" port_listed "$name:out"
}

send() {
  local name=$1
  shift
  printf '%s\n' "$@" >&"${sender_fd[$name]}"
}

# finish_sender NAME: ends its input and waits until it has handed everything
# to the server and exited.
finish_sender() {
  end_sender "$1" || fail "sender $1 failed: $(cat "$scratch/$1.log")"
}

# end_sender NAME: ends its input and waits until it exited; returns its status.
end_sender() {
  local name=$1 pid=${sender_pid[$1]} fd=${sender_fd[$1]}
  exec {fd}>&-
  unset "sender_fd[$name]"
  wait_until 10 "sender $name to finish" bash -c "! kill -0 $pid 2>/dev/null"
  wait "$pid"
}

# The ports connected to PORT, one per line.
connections_of() {
  timeout 5 jack_lsp -c 2>/dev/null |
    awk -v port="$1" '/^[^ \t]/ { inside = ($0 == port); next } inside { sub(/^[ \t]+/, ""); print }'
}

# connected_to_keytrace PORT: PORT feeds one of keytrace's input ports.
connected_to_keytrace() { connections_of "$1" | grep '^keytrace-[0-9]*-[0-9]*:midi_in$' >/dev/null; }

start_keytrace() {
  (without_senders "$KEYTRACE" >"$scratch/keytrace.log" 2>&1) &
  keytrace_pid=$!
  pids+=($keytrace_pid)
  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Keytrace - ' | head -1) || true
  [[ -n $window ]] || fail "no keytrace window within 30 s: $(cat "$scratch/keytrace.log")"
  expect_libjack_of_server "$keytrace_pid"
  # No window manager: give the window the keyboard focus ourselves.
  xdotool windowfocus --sync "$window"
}

# start_with_keyboard [OPTION...]: a server, a display, a sender called
# keyboard (with the sender's OPTIONs) and the program, which opens the
# keyboard, the only device, by itself.
start_with_keyboard() {
  start_jack
  start_display
  start_sender keyboard "$@"
  start_keytrace
  wait_until 10 "keytrace to open keyboard:out" connected_to_keytrace keyboard:out
}

# pick_keyboard_again: drops the list down and picks the current item, the
# keyboard, which keytrace then opens again (after its server came back).
pick_keyboard_again() {
  click "$CMB_INPUT_X" "$CMB_INPUT_Y"
  wait_until 10 "the list to drop down" other_windows
  keys Return
  wait_until 10 "keytrace to open keyboard:out again" connected_to_keytrace keyboard:out
}

# expect_libjack_of_server PID: the process loaded the libjack of the server
# the test runs on (PipeWire's comes only through LD_LIBRARY_PATH); a program
# that talked to the other server would pass or fail for reasons of its own.
expect_libjack_of_server() {
  local libjack
  libjack=$(grep -o '/[^ ]*/libjack\.so[^ ]*' "/proc/$1/maps" | head -1 || true)
  [[ -n $libjack ]] || fail "process $1 has no libjack loaded"
  if [[ ${KEYTRACE_JACK_SERVER_KIND:-jackd} == pipewire ]]; then
    [[ $libjack == */pipewire-*/* ]] || fail "the server is PipeWire, but keytrace loaded $libjack"
  else
    [[ $libjack != */pipewire-*/* ]] || fail "the server is JACK2, but keytrace loaded $libjack"
  fi
}

click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
keys() { xdotool key --delay 20 "$@"; }

clipboard() { timeout 5 xclip -o -selection "${1:-clipboard}" 2>/dev/null || true; }

barrier_line=0
# read_box X Y: sets box_text to the text of the box at X,Y, as a user would
# copy it. The explanation is copied first, so that an empty box (whose copy
# leaves the clipboard as it was) reads as empty. Key events reach the program
# in order: a line of the explanation selected afterwards (a different one each
# time) shows up as the primary selection once all of them were handled, and
# only then is the clipboard read.
read_box() {
  local moves=() expected i
  click "$MEMO3_X" "$MEMO3_Y"
  keys ctrl+a ctrl+c
  click "$1" "$2"
  keys ctrl+a ctrl+c ctrl+End
  click "$MEMO3_X" "$MEMO3_Y"
  barrier_line=$(((barrier_line + 1) % 4))
  for ((i = 0; i < barrier_line; i++)); do moves+=(Down); done
  keys ctrl+Home "${moves[@]}" Home shift+End
  expected=$(sed -n "$((barrier_line + 1))p" <<<"$EXPLANATION")
  wait_until 10 "the program to handle the copy" primary_is "$expected"
  box_text=$(clipboard)
  if [[ $box_text == "$EXPLANATION" ]]; then
    box_text=""
  fi
}

primary_is() { [[ $(clipboard primary) == "$1" ]]; }

# The program says "messages may have been lost" where JACK ran a cycle of
# ours that our client never saw: held up past a cycle, as a test machine
# without realtime priority now and then is. Such a line is no message: a box
# is compared with what was sent without it, every message line still in
# place. A test that holds the program up itself sets keep_held_up_lines
# once its first message is in: then only such lines before the first message
# go (the machine's own, before the test held anything up) and after the last
# (the program, let go, may run late once more as it catches up), and such
# lines in a row stand as one: a place is said to have lost messages however
# many times.
readonly HELD_UP_LINE="-- messages may have been lost by this computer --"
held_up_logged= keep_held_up_lines=

box_is() {
  read_box "$1" "$2"
  if [[ -n $keep_held_up_lines ]]; then
    box_text=$(awk -v held_up="$HELD_UP_LINE" \
      '$0 == held_up { if (seen) held = $0 "\n"; next } { printf "%s%s\n", held, $0; held = ""; seen = 1 }' <<<"$box_text")
  elif grep -qxF -e "$HELD_UP_LINE" <<<"$box_text"; then
    [[ -n $held_up_logged ]] || log "the program was held up past a JACK cycle; the box says: $HELD_UP_LINE"
    held_up_logged=1
    : >"$scratch/held-up"
    box_text=$(grep -vxF -e "$HELD_UP_LINE" <<<"$box_text" || true)
  fi
  [[ $box_text == "$3" ]]
}

# expect_box NAME X Y EXPECTED: waits (10 s at most) until the box holds
# exactly EXPECTED, lines joined with newlines.
expect_box() {
  local name=$1 x=$2 y=$3 expected=$4 deadline=$((SECONDS + 10))
  until box_is "$x" "$y" "$expected"; do
    if ((SECONDS >= deadline)); then
      log "$name holds:"
      printf '%s\n' "$box_text" | sed 's/^/  | /' >&2
      log "expected:"
      printf '%s\n' "$expected" | sed 's/^/  | /' >&2
      fail "$name differs"
    fi
    sleep 0.2
  done
  log "$name as expected ($(printf '%s' "$expected" | grep -c '' || true) lines)"
}

# close_window: asks the window to close as a window manager's close button
# does (WM_DELETE_WINDOW; none runs here). Debian's python3, which has Xlib.
close_window() {
  /usr/bin/python3 - "$window" <<'EOF'
import sys
from Xlib import X, display
from Xlib.protocol import event
screen = display.Display()
target = screen.create_resource_object("window", int(sys.argv[1]))
protocols = screen.intern_atom("WM_PROTOCOLS")
delete = screen.intern_atom("WM_DELETE_WINDOW")
target.send_event(event.ClientMessage(window=target, client_type=protocols,
                                      data=(32, [delete, X.CurrentTime, 0, 0, 0])))
screen.flush()
EOF
}

# expect_closes_within SECONDS WHEN: the window closes when asked and the
# program ends, with status 0, within SECONDS.
expect_closes_within() {
  local limit=$1 when=$2 start=$SECONDS status=0
  close_window
  wait_until "$limit" "keytrace to end once its window was closed $when" bash -c "! kill -0 $keytrace_pid 2>/dev/null"
  wait "$keytrace_pid" || status=$?
  ((status == 0)) || fail "keytrace ended with status $status $when: $(cat "$scratch/keytrace.log")"
  log "keytrace ended $((SECONDS - start)) s after its window was closed $when"
}

expect_alive() {
  alive "$keytrace_pid" || fail "keytrace ended: $(cat "$scratch/keytrace.log")"
}

# The top-level windows on show (xdotool's search misses popups), in decimal.
# A window one pixel wide or high is nobody's to see: Wine keeps one mapped at -1,-1
# for its own use.
shown_windows() {
  local id info
  for id in $(xwininfo -root -children 2>/dev/null | awk '$1 ~ /^0x/ { print $1 }'); do
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    grep 'Map State: IsViewable' >/dev/null <<<"$info" || continue
    grep -E '^ *(Width|Height): 1$' >/dev/null <<<"$info" && continue
    printf '%d\n' "$id"
  done
  return 0
}

# Windows on show besides the main window: a message box or a dropped list.
other_windows() { shown_windows | grep -vx "$window"; }

# expect_only_main_window: no message box (or any other window) is showing.
expect_only_main_window() {
  local shown
  shown=$(other_windows || true)
  [[ -z $shown ]] || fail "unexpected window(s): $(for w in $shown; do xdotool getwindowname "$w"; done)"
}

no_other_window() { ! other_windows >/dev/null; }

clipboard_has_line() { clipboard | tr -d '\r' | grep -xF -e "$1" >/dev/null; }

# expect_error_box TEXT: an error box shows TEXT (selected with a triple
# click and copied, as a user would); OK closes it.
expect_error_box() {
  local box
  wait_until 10 "an error box" other_windows
  box=$(other_windows | head -1)
  xdotool windowfocus --sync "$box"
  xdotool mousemove --window "$box" 100 17 click --repeat 3 1
  keys ctrl+c
  if ! wait_until_quiet 10 clipboard_has_line "$1"; then
    fail "the error box does not say \"$1\"; it says: $(clipboard)"
  fi
  keys Return
  wait_until 10 "the error box to close" no_other_window
  xdotool windowfocus --sync "$window"
  log "error box as expected: $1"
}

# --- the driver ----------------------------------------------------------------

# e2e_main KEYTRACE SENDER JACK_SERVER_SCRIPT FUNCTION: runs FUNCTION as one
# attempt with its own scratch folder; an attempt that failed while its JACK
# server missed a cycle (xrun: that cycle's MIDI reached nobody; on PipeWire,
# which logs none, where the program said it was held up past one) is run
# once more from scratch, up to e2e_attempts in all. A script whose faults
# must not get a second chance sets e2e_attempts=1 before calling e2e_main.
e2e_attempts=2

e2e_main() {
  (($# == 4)) || {
    echo "usage: $0 KEYTRACE SENDER JACK_SERVER_SCRIPT" >&2
    exit 2
  }
  KEYTRACE=$1 SENDER=$2 JACK_SERVER_SCRIPT=$3
  local body=$4 rc xruns log
  top_scratch=$(mktemp -d)
  trap 'rm -rf "$top_scratch"' EXIT
  for ((attempt = 1; attempt <= e2e_attempts; attempt++)); do
    scratch=$top_scratch/$attempt
    mkdir -p "$scratch"
    jack_logs=()
    set +e
    (
      set -euo pipefail
      trap cleanup EXIT
      trap 'exit 143' INT TERM
      "$body"
      expect_alive
    )
    rc=$?
    set -e
    ((rc == 0)) && return 0
    xruns=0
    for log in "$scratch"/jackd-*.log; do
      [[ -e $log ]] && xruns=$((xruns + $("$JACK_SERVER_SCRIPT" xruns "$log")))
    done
    # PipeWire logs no missed cycle: the program's own word that it was held
    # up past one (seen where the test held nothing up) witnesses one.
    [[ -e $scratch/held-up ]] && xruns=$((xruns + 1))
    if ((xruns == 0 || attempt == e2e_attempts)); then
      log "keytrace's output:"
      sed 's/^/  | /' "$scratch/keytrace.log" >&2 2>/dev/null || true
      exit "$rc"
    fi
    log "the JACK server missed $xruns cycle(s); once more from scratch"
  done
}
