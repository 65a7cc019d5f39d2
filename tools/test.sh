#!/usr/bin/env bash
# Builds every preset the project is checked with and runs its tests, in these
# steps (each but the first logged to build/test-logs/<step>.log):
#   (install)      tools/install-deps.sh: what is missing, from Debian's packages
#                  (a failure here stops the script)
#   debug          cmake --workflow --preset debug: every test, units, GUI
#                  (offscreen), JACK integration, the ALSA tests in a QEMU
#                  guest (tools/alsa-vm/), end to end; the JACK integration
#                  and end-to-end tests once more on PipeWire (label pipewire)
#                  and again on PipeWire 1.4 in a Debian 13 root, made once
#                  (tools/trixie-root.sh; label pipewire14)
#   asan           cmake --workflow --preset asan: the same under
#                  AddressSanitizer + UndefinedBehaviorSanitizer, without the
#                  end-to-end, install and ALSA-guest tests
#   tsan           cmake --workflow --preset tsan: under ThreadSanitizer,
#                  without the window (KEYTRACE_GUI=OFF) and the ALSA guest
#   windows        tools/windows-test.sh (preset windows-qt): builds Qt for
#                  mingw-w64 once per machine (tools/build-qt-mingw.sh, into
#                  /var/cache/keytrace/qt6-mingw-3), cross-builds the whole
#                  program and its tests, runs them under Wine on a virtual
#                  display: the MIDI subsystem, the Windows platform code, the
#                  winmm driver, the window in Qt's loop, and the real
#                  keytrace.exe from its folder
# Warnings are errors here (KEYTRACE_WERROR=ON). Exits non-zero when any step
# fails, after running all of them, and ends with one line adding up every
# ctest run found in the logs.
set -uo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh || exit 1
export KEYTRACE_WERROR=ON

# JACK2 keeps its servers in a registry of eight slots in shared memory and
# gives a slot back only to a server of the same name: every server that was
# killed before it could leave (a crash, a kill -9, a session that ended under
# it) holds its slot for good, and once eight are held no test server starts
# ("Too many servers already active"). With no JACK2 server running, nothing
# in /dev/shm of JACK's is in use: it goes, and the first server makes anew
# what it needs. PipeWire keeps nothing there.
clear_stale_jack() {
  pgrep -x jackd >/dev/null && return
  rm -rf /dev/shm/jack-shm-registry /dev/shm/jack_sem.* /dev/shm/jack_db-* /dev/shm/jack-[0-9]* 2>/dev/null
  return 0
}
clear_stale_jack

logs=build/test-logs
mkdir -p "$logs"
failed_steps=()

step() {
  local name=$1
  shift
  echo "=== $name"
  local start=$SECONDS
  if "$@" 2>&1 | tee "$logs/$name.log"; then
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    failed_steps+=("$name")
  fi
}

step debug cmake --workflow --preset debug
step asan cmake --workflow --preset asan
step tsan cmake --workflow --preset tsan
step windows tools/windows-test.sh

passed=0
failed=0
for log in "$logs"/*.log; do
  summary=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  [[ -z $summary ]] && continue
  read -r f t < <(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+)/\1 \2/' <<<"$summary")
  failed=$((failed + f))
  passed=$((passed + t - f))
done

if ((${#failed_steps[@]})); then
  echo "failed steps: ${failed_steps[*]}"
  ((failed == 0)) && failed=${#failed_steps[@]}
fi
echo "keytrace: $passed passed, $failed failed"
((${#failed_steps[@]} == 0))
