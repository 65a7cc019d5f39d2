#!/usr/bin/env bash
# Start-up time and memory of keytrace against a bare Qt Widgets window
# (bench_bare_window) and against the same bare window that also opens and
# activates one JACK client (KEYTRACE_BARE_JACK=1, the floor of every JACK
# program), all started the same way on the same virtual X display (Xvfb), in
# the same run, in turn.
#
#   bench/startup/measure.sh [RUNS] [LINES]     (defaults 5 and 100000)
#
# Environment: BUILD, the build folder (default build/release, configured and
# built here when the programs are missing).
#
# Start-up time: from the launcher's stamp just before exec
# (bench_startup_launch) to the end of the first frame, which both programs
# print with KEYTRACE_REPORT_SHOWN=1 (CLOCK_MONOTONIC on both sides).
# Memory: VmRSS from /proc/PID/status 2 s after the first frame, and again
# 2 s after LINES lines have been logged. keytrace gets its lines as real MIDI:
# a private JACK server and keytrace_midi_sender (the device keytrace opens at
# start-up) sending LINES note messages from stdin at --interval 0, fed 100
# every 20 ms; the count
# in BOX A is read back through the clipboard (after the memory is read, since
# the copy costs memory of its own). The peer gets the same lines' text on
# stdin and appends them to its box in bursts. Prints each run, then medians.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
source tools/display.sh
runs=${1:-5}
lines=${2:-100000}
build=${BUILD:-$root/build/release}

if [[ ! -x $build/src/checker/keytrace || ! -x $build/bench/bench_bare_window ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target keytrace keytrace_midi_sender bench_bare_window bench_startup_launch
fi
keytrace=$build/src/checker/keytrace
bare=$build/bench/bench_bare_window
launch=$build/bench/bench_startup_launch
sender=$build/tools/jack/keytrace_midi_sender

scratch=$(mktemp -d)
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
server=keytrace-startup-$$
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
pids=()
jackd_pid=
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ -n $jackd_pid ]] && tools/jack/jack-server.sh stop "$jackd_pid"
  display_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'echo "measure: interrupted (INT)" >&2; exit 130' INT
trap 'echo "measure: interrupted (TERM)" >&2; exit 143' TERM

display_start "$scratch" 800x600x24 || { echo "measure: Xvfb did not start" >&2; exit 1; }
jackd_pid=$(tools/jack/jack-server.sh start "$server" "$scratch/jackd.log")

# The messages, and the lines keytrace makes of them in BOX A.
awk -v n="$lines" 'BEGIN {
  split("90 3C 64,80 3C 40,90 3E 64,80 3E 40", m, ",")
  for (i = 0; i < n; i++) print m[i % 4 + 1] }' >"$scratch/messages"
awk -v n="$lines" 'BEGIN {
  split("60 - 100 - 144,60 - 64 - 128,62 - 100 - 144,62 - 64 - 128", m, ",")
  for (i = 0; i < n; i++) print m[i % 4 + 1] }' >"$scratch/lines"

# VmRSS, and VmRSS less RssShmem: a JACK client maps the server's shared
# segment (/dev/shm/jack-*, about 100 MiB with this server) and counts the
# pages it touches in its RSS, though they belong to the server and are
# shared by every client; the second figure leaves them out.
rss_kib() {
  awk '/^VmRSS:/ { r = $2 } /^RssShmem:/ { s = $2 } END { print r "/" r - s }' "/proc/$1/status"
}
# Waits for "KEY N" in FILE, prints N.
wait_for() {
  local key=$1 file=$2 seconds=$3
  for _ in $(seq $((seconds * 20))); do
    if grep -q "^$key " "$file" 2>/dev/null; then
      awk -v k="$key" '$1 == k { print $2; exit }' "$file"
      return 0
    fi
    sleep 0.05
  done
  echo "measure: no '$key' in $file within $seconds s" >&2
  cat "$file" >&2
  return 1
}
startup_ms() {
  local err=$1 launched shown
  launched=$(wait_for launch-monotonic-ns "$err" 10)
  shown=$(wait_for shown-monotonic-ns "$err" 30)
  awk -v a="$launched" -v b="$shown" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'
}

# One keytrace run: prints "startup_ms rss_start_kib rss_lines_kib lines_in_box".
run_keytrace() {
  local dir=$scratch/k$1 sender_pid pid ms rss1 rss2 window count
  mkdir "$dir"
  mkfifo "$dir/to-sender"
  "$sender" --name "virtual keyboard" --interval 0 - <"$dir/to-sender" >"$dir/sender.log" 2>&1 &
  sender_pid=$!
  pids+=("$sender_pid")
  exec 4>"$dir/to-sender"
  for _ in $(seq 100); do
    timeout 2 jack_lsp 2>/dev/null | grep -q '^virtual keyboard:out' && break
    sleep 0.1
  done
  # Without our end of the sender's input, or the sender would never see its end.
  KEYTRACE_REPORT_SHOWN=1 "$launch" "$keytrace" </dev/null >/dev/null 2>"$dir/err" 4>&- &
  pid=$!
  pids+=("$pid")
  ms=$(startup_ms "$dir/err")
  sleep 2
  rss1=$(rss_kib "$pid")
  # Paced, about 4,000 a second: all at once, bursts overrun the ring between
  # two passes of keytrace's GUI thread, which drops the excess by design.
  awk '{ print } NR % 100 == 0 { fflush(); system("sleep 0.02") }' "$scratch/messages" >&4
  exec 4>&-
  wait "$sender_pid" || echo "measure: sender failed: $(cat "$dir/sender.log")" >&2
  sleep 2
  rss2=$(rss_kib "$pid")
  window=$(xdotool search --pid "$pid" --name '^Keytrace' | head -1)
  xdotool mousemove --window "$window" 120 150 click 1 key --window "$window" ctrl+a ctrl+c
  sleep 1
  count=$(timeout 20 xclip -o -selection clipboard | grep -c -- ' - ' || true)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  grep -v -- '-monotonic-ns ' "$dir/err" >&2 || true
  echo "$ms $rss1 $rss2 $count"
}

# One peer run: the same figures. With a second argument 1, the peer with a
# JACK client.
run_bare() {
  local dir=$scratch/b$1-${2:-0} pid ms rss1 rss2 count
  mkdir "$dir"
  mkfifo "$dir/to-bare"
  KEYTRACE_BARE_JACK=${2:-0} KEYTRACE_REPORT_SHOWN=1 "$launch" "$bare" <"$dir/to-bare" >/dev/null 2>"$dir/err" &
  pid=$!
  pids+=("$pid")
  exec 5>"$dir/to-bare"
  ms=$(startup_ms "$dir/err")
  sleep 2
  rss1=$(rss_kib "$pid")
  cat "$scratch/lines" >&5
  exec 5>&-
  count=$(wait_for lines "$dir/err" 120)
  sleep 2
  rss2=$(rss_kib "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$ms $rss1 $rss2 $count"
}

mib() {  # a/b in KiB -> a/b in MiB
  awk -F/ '{ printf "%.1f/%.1f", $1 / 1024, $2 / 1024 }' <<<"$1"
}
median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# A first start of each warms the file cache; it is not counted.
run_keytrace warm >/dev/null
run_bare warm >/dev/null
run_bare warm 1 >/dev/null

echo "RSS in MiB: VmRSS/VmRSS less shared memory"
printf '%-4s %-9s %12s %16s %16s %10s\n' run program startup_ms rss_start "rss_${lines}" lines
: >"$scratch/k.txt"
: >"$scratch/b.txt"
: >"$scratch/j.txt"
for i in $(seq "$runs"); do
  # Rotating which goes first, so none always meets a busier machine.
  case $((i % 3)) in
    1) k=$(run_keytrace "$i"); b=$(run_bare "$i"); j=$(run_bare "$i" 1) ;;
    2) b=$(run_bare "$i"); j=$(run_bare "$i" 1); k=$(run_keytrace "$i") ;;
    0) j=$(run_bare "$i" 1); k=$(run_keytrace "$i"); b=$(run_bare "$i") ;;
  esac
  echo "$k" >>"$scratch/k.txt"
  echo "$b" >>"$scratch/b.txt"
  echo "$j" >>"$scratch/j.txt"
  for row in "keytrace $k" "bare $b" "bare+jack $j"; do
    read -r name ms r1 r2 n <<<"$row"
    printf '%-4s %-9s %12s %16s %16s %10s\n' "$i" "$name" "$ms" "$(mib "$r1")" "$(mib "$r2")" "$n"
  done
done

col() { awk -v c="$1" '{ print $c }' "$2" | tr '/' ' ' | awk -v f="${3:-1}" '{ print $f }' | median; }
kt_ms=$(col 1 "$scratch/k.txt") b_ms=$(col 1 "$scratch/b.txt") j_ms=$(col 1 "$scratch/j.txt")
echo
echo "medians of $runs runs (Xvfb, JACK server with one MIDI device):"
awk -v k="$kt_ms" -v b="$b_ms" -v j="$j_ms" 'BEGIN { printf "  start-up: keytrace %.1f ms, bare+jack %.1f ms, ratio %.2f (goal <= 1.30); bare %.1f ms, ratio %.2f\n", k, j, k / j, b, k / b }'
for c in 2 3; do
  what="at start"
  ((c == 3)) && what="after $lines lines"
  for f in 1 2; do
    kind=VmRSS
    ((f == 2)) && kind="VmRSS less shared memory"
    k=$(col "$c" "$scratch/k.txt" "$f") b=$(col "$c" "$scratch/b.txt" "$f")
    awk -v k="$k" -v b="$b" -v w="$what" -v kind="$kind" 'BEGIN {
      printf "  %s, %s: keytrace %.1f MiB, bare %.1f MiB, difference %.1f MiB (goal <= 15)\n", kind, w, k / 1024, b / 1024, (k - b) / 1024 }'
  done
done
