#!/usr/bin/env bash
# The JACK server dies under a running keytrace, again and again: does the
# program survive, keep answering, and take input again once the server is
# back and the device is picked anew?
#
#   tools/server_death.sh [ROUNDS]          (default 10)
#
# Environment: BUILD, the build folder holding keytrace and the JACK tools
# (default build/release, configured and built here if it has no keytrace).
#
# One keytrace runs on a virtual X display (Xvfb) against a private JACK server
# with the virtual keyboard (tools/jack). Each round: wait for keyboard lines
# in BOX A; kill the server (SIGKILL in odd rounds, SIGTERM in even ones);
# check the process is alive and its GUI thread answers within 2 s (a
# clipboard round trip: click Start and Reset, select the explanation box, copy, read the
# clipboard; only a program that handles its X events can hand it over);
# start the server and the keyboard again, pick the device in the list (open
# the list, Return), clear the boxes and check that keyboard lines arrive in
# BOX A again. Prints one line per round and keytrace's stderr of that round.
# Exit status 0 when every round passed on all three counts.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source tools/display.sh
rounds=${1:-10}
build=${BUILD:-$root/build/release}

if [[ ! -x $build/src/checker/keytrace ]]; then
  cmake --preset release >/dev/null && cmake --build --preset release --target keytrace keytrace_midi_sender || exit 1
fi
keytrace=$build/src/checker/keytrace
sender=$build/tools/jack/keytrace_midi_sender

scratch=$(mktemp -d)
# Qt's complaint about a missing runtime folder would be all keytrace says.
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
server=keytrace-death-$$
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
jackd_pid= sender_pid= keytrace_pid=

# Whether pid runs (a zombie doesn't: a server started through setsid is
# reparented to an init that may never reap it).
running() {
  local state
  [[ -n $1 ]] || return 1
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}
stop_server() {  # SIGNAL (default TERM)
  [[ -n $jackd_pid ]] || return 0
  kill -"${1:-TERM}" "$jackd_pid" 2>/dev/null
  for _ in $(seq 100); do
    running "$jackd_pid" || break
    sleep 0.05
  done
  running "$jackd_pid" && kill -KILL "$jackd_pid" 2>/dev/null
  while running "$jackd_pid"; do sleep 0.05; done
  jackd_pid=
}
stop_sender() {
  [[ -n $sender_pid ]] || return 0
  kill "$sender_pid" 2>/dev/null
  wait "$sender_pid" 2>/dev/null
  sender_pid=
}
cleanup() {
  [[ -n $keytrace_pid ]] && { kill "$keytrace_pid" 2>/dev/null; wait "$keytrace_pid" 2>/dev/null; }
  stop_sender
  [[ -n $jackd_pid ]] && stop_server
  display_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_server_and_keyboard() {
  # A killed server's threads may still hold its socket for a moment after
  # its main thread is gone ("server already active"): tried again then.
  local try
  for try in 1 2 3 4 5; do
    jackd_pid=$(tools/jack/jack-server.sh start "$server" "$scratch/jackd.log" 2>>"$scratch/jack-start.log") && break
    jackd_pid=
    sleep 1
  done
  [[ -n $jackd_pid ]] || { cat "$scratch/jack-start.log" >&2; return 1; }
  "$sender" --name "virtual keyboard" --keyboard --interval 100 >>"$scratch/keyboard.log" 2>&1 &
  sender_pid=$!
  for _ in $(seq 50); do
    timeout 2 jack_lsp 2>/dev/null | grep -q '^virtual keyboard:out' && return 0
    sleep 0.1
  done
  return 1
}

display_start "$scratch" 800x600x24 || { echo "server_death: Xvfb did not start" >&2; exit 1; }

start_server_and_keyboard || { echo "server_death: the first server did not come up" >&2; exit 1; }
"$keytrace" </dev/null >"$scratch/keytrace.out" 2>"$scratch/keytrace.err" &
keytrace_pid=$!
window=$(timeout 20 xdotool search --sync --name '^Keytrace - v1.0.3$' | head -1)
[[ -n $window ]] || { echo "server_death: no keytrace window" >&2; exit 1; }

click() {  # x y, in the window
  xdotool mousemove --window "$window" "$1" "$2" click 1
}
# The text of the box at x y (select all, copy) on stdout, or exit status 1
# when keytrace didn't hand it over within 2 s. A marker put on the clipboard
# first tells a stale clipboard from a fresh copy; an empty box copies nothing
# and so fails too.
read_box() {
  # xclip stays behind as the owner: its output must not hold our caller's pipe.
  echo -n "keytrace-did-not-copy" | timeout 2 xclip -selection clipboard -i >/dev/null 2>&1
  click "$1" "$2"
  xdotool key --window "$window" ctrl+a ctrl+c
  local text
  text=$(timeout 2 xclip -o -selection clipboard) || return 1
  [[ $text != keytrace-did-not-copy ]] || return 1
  printf '%s' "$text"
}
alive() {
  running "$keytrace_pid"
}
# Waits up to 5 s for keyboard lines in BOX A.
lines_arrive() {
  local text
  for _ in $(seq 10); do
    sleep 0.5
    text=$(read_box 120 150) || continue  # BOX A
    grep -qE '^(60|62) - (100|64) - (144|128)$' <<<"$text" && return 0
  done
  return 1
}

lines_arrive || { echo "server_death: no keyboard lines before the first round" >&2; exit 1; }

failed=0
err_seen=0
printf '%-6s %-7s %-9s %-11s %-9s %s\n' round signal survived responsive re-pick "stderr (this round)"
for round in $(seq "$rounds"); do
  signal=KILL
  ((round % 2 == 0)) && signal=TERM
  survived=no responsive=no repick=no

  # Lines are flowing (the previous round or start-up showed it); the server goes.
  stop_server "$signal"
  stop_sender
  sleep 1

  if alive; then
    survived=yes
    started=$(date +%s%N)
    click 150 48  # Start
    click 75 48   # Reset
    # The explanation box always has text to copy.
    if read_box 200 350 | grep -q '^Explanation:$' && alive; then
      responsive="yes($((($(date +%s%N) - started) / 1000000))ms)"
    else
      # Where the GUI thread is, and whether it answers at all a little later.
      echo "       round $round: no answer within 2 s; GUI thread in $(cat "/proc/$keytrace_pid/wchan" 2>/dev/null)" >&2
      sleep 2
      read_box 200 350 | grep -q '^Explanation:$' && echo "       round $round: answered on a second try" >&2
    fi
  fi

  if alive && start_server_and_keyboard; then
    click 148 19                                  # opens the list
    sleep 0.3
    xdotool key Return                            # picks the highlighted item (the list has the focus)
    sleep 0.5
    click 150 48 && click 75 48                   # Start, Reset: empty boxes
    lines_arrive && alive && repick=yes
  fi

  errors=$(tail -c +$((err_seen + 1)) "$scratch/keytrace.err" | tr '\n' '|')
  err_seen=$(stat -c %s "$scratch/keytrace.err")
  printf '%-6s %-7s %-9s %-11s %-9s %s\n' "$round" "$signal" "$survived" "${responsive%%(*}" "$repick" "${errors:-none}"
  [[ $responsive == yes* ]] && echo "       gui answered after ${responsive#yes(}" | tr -d ')'
  [[ $survived == yes && $responsive == yes* && $repick == yes ]] || failed=1
  alive || break
done

if ! alive; then
  wait "$keytrace_pid"
  echo "server_death: keytrace ended, status $?" >&2
  keytrace_pid=
fi
exit "$failed"
