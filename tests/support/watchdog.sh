#!/usr/bin/env bash
# Runs one test command so that a hang explains itself and nothing of the test
# outlives it. Every native test goes through it (tests/CMakeLists.txt).
#
#   watchdog.sh COMMAND [ARG...]
#
# The command runs in a session of its own, so that every process it starts is
# found again, also those that make a process group of their own (`timeout`
# does). KEYTRACE_WATCHDOG_SECONDS (default 280) is the command's time: set a
# little below the test's ctest TIMEOUT, since ctest kills without warning.
#
# - When the time is up, every thread's stack of every process of the session
#   is printed (gdb in batch mode), then the session is killed; exit status 124.
# - When the command ends, processes of its session that are still there 2 s
#   later outlived their test: they would keep its output open, and ctest waits
#   for the end of that output. Their stacks are printed, they are killed, and
#   the test fails (exit status 125) if it had passed.
set -uo pipefail

limit=${KEYTRACE_WATCHDOG_SECONDS:-280}
(($# > 0)) || { echo "usage: watchdog.sh COMMAND [ARG...]" >&2; exit 2; }

# Not a process-group leader (a background job of a shell without job
# control): setsid makes the new session in this very process, so its pid
# is the session's id.
setsid "$@" &
leader=$!

# The session's other processes, zombies left out.
members() {
  local pid
  for pid in $(pgrep -s "$leader"); do
    [[ $pid != "$leader" ]] && alive "$pid" && echo "$pid"
  done
}

alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ ${stat##*) } != Z* ]]
}

# Every process's stacks, gathered side by side (gdb takes seconds to read a
# large program's symbols) and printed one process after the other.
print_stacks() {
  local dir pid gdbs=()
  dir=$(mktemp -d)
  for pid in "$@"; do
    {
      echo "--- process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      if command -v gdb >/dev/null; then
        timeout 30 gdb -batch -nx -p "$pid" -ex 'info threads' -ex 'thread apply all bt' 2>&1 |
          grep -v -e '^\[New LWP' -e '^warning: ' -e '^Using host libthread_db'
      else
        echo "(no gdb: each thread's kernel stack)"
        for task in "/proc/$pid/task/"*; do
          echo "thread ${task##*/} ($(cat "$task/comm" 2>/dev/null)): $(cat "$task/wchan" 2>/dev/null)"
        done
      fi
    } >"$dir/$pid" 2>&1 &
    gdbs+=($!)
  done
  wait "${gdbs[@]}"
  for pid in "$@"; do
    cat "$dir/$pid" >&2
  done
  rm -rf "$dir"
}

kill_all() {
  local pid
  for pid in "$@"; do
    kill -KILL "$pid" 2>/dev/null
  done
}

sleep "$limit" &
timer=$!
wait -n -p ended "$leader" "$timer"
status=$?
if [[ ${ended:-} != "$leader" ]]; then
  mapfile -t rest < <(members)
  echo "watchdog: the test ran past ${limit} s; every thread's stack follows" >&2
  print_stacks "$leader" "${rest[@]}"
  mapfile -t rest < <(members)
  kill_all "$leader" "${rest[@]}"
  wait "$leader" 2>/dev/null
  exit 124
fi
kill "$timer" 2>/dev/null

mapfile -t rest < <(members)
for _ in $(seq 10); do
  ((${#rest[@]} == 0)) && break
  sleep 0.2
  mapfile -t rest < <(members)
done
if ((${#rest[@]} > 0)); then
  echo "watchdog: ${#rest[@]} process(es) of the test outlived it; their stacks follow" >&2
  print_stacks "${rest[@]}"
  kill_all "${rest[@]}"
  ((status == 0)) && status=125
fi
exit "$status"
