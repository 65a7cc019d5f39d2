#!/usr/bin/env bash
# The real program end to end: numbered notes from a JACK client of ours into
# keytrace on a virtual display, BOX A read back through the clipboard, RUNS
# times, each on a fresh server and display. Prints each run's summary (sent,
# shown, missing, gaps, loss lines, repeats, the server's xrun reports); a
# fault (a gap without a loss line, a repeat) marks the run FAILED.
#
#   bench/run_program.sh BUILD_DIR [RUNS [MESSAGES [PER_SECOND [FREEZE]]]]
#                         defaults: 5 runs, 100000 messages, 32000/s, FREEZE 0
#
# FREEZE 1 stops the program for 40 ms every 250 ms while the notes arrive.
# Needs the debug or release build of keytrace and keytrace_midi_sender, and
# the tools of the end-to-end tests (Xvfb, xdotool, xclip, jackd).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run_program.sh BUILD_DIR [RUNS [MESSAGES [PER_SECOND [FREEZE]]]]}
runs=${2:-5}
export KEYTRACE_E2E_MESSAGES=${3:-100000}
export KEYTRACE_E2E_PER_SECOND=${4:-32000}
export KEYTRACE_E2E_FREEZE=${5:-0}
keytrace=$build/src/checker/keytrace
sender=$build/tools/jack/keytrace_midi_sender
for binary in "$keytrace" "$sender"; do
  [[ -x $binary ]] || { echo "run_program: $binary not built" >&2; exit 1; }
done

failed=0
for run in $(seq "$runs"); do
  echo "=== run $run of $runs: $KEYTRACE_E2E_MESSAGES notes at $KEYTRACE_E2E_PER_SECOND/s, freeze $KEYTRACE_E2E_FREEZE," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  output=$(bash "$here/../tests/e2e/frozen_program.sh" "$keytrace" "$sender" "$here/../tools/jack/jack-server.sh" 2>&1)
  status=$?
  grep -E 'summary:|fault:|FAIL' <<<"$output" | head -25
  if ((status != 0)); then
    echo "run $run FAILED"
    failed=$((failed + 1))
  fi
done
echo "runs with a fault: $failed of $runs"
((failed == 0))
