# A virtual X display (Xvfb) for scripts that show keytrace's window on a
# machine without one. Sourced, not run: the server stays a child of the
# calling shell, which can stop it by process id and reap it.
#
#   source tools/display.sh
#   display_start SCRATCH [SCREEN]  starts Xvfb (SCREEN defaults to 1024x768x24),
#                                   its output in SCRATCH/xvfb.log; waits until
#                                   it answers, then exports DISPLAY and sets
#                                   display_pid. Returns 1 (server stopped, log
#                                   on stderr) when it doesn't answer within 10 s.
#   display_stop                    stops the server started last, and whatever
#                                   it started, and waits until they are gone.
#   stop_pid PID                    stops a child of the calling shell: TERM,
#                                   KILL after 5 s; waits until it is gone.
#
# No access control is set up (no xauth): the server listens on its local
# socket only, for clients of the same machine, as a test display needs.

display_pid=

# -displayfd: Xvfb picks a free display number itself and writes it once it
# accepts clients, so that displays started side by side never meet.
display_start() {
  local scratch=$1 screen=${2:-1024x768x24}
  local number=$scratch/display
  : >"$number"
  (
    # Xvfb keeps none of the caller's descriptors: the write end of a pipe it
    # held would keep the reader from ever seeing the end of its input.
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      ((fd > 2 && fd != 255)) && exec {fd}>&-
    done
    exec Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$number" >"$scratch/xvfb.log" 2>&1 </dev/null
  ) &
  display_pid=$!
  local deadline=$((SECONDS + 10))
  until [[ -s $number ]] && xdpyinfo -display ":$(tr -dc 0-9 <"$number")" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)) || ! kill -0 "$display_pid" 2>/dev/null; then
      echo "display.sh: Xvfb did not answer within 10 s:" >&2
      cat "$scratch/xvfb.log" >&2
      display_stop
      return 1
    fi
    sleep 0.1
  done
  export DISPLAY=:$(tr -dc 0-9 <"$number")
}

# The server's children (it runs xkbcomp to compile keymaps), by process id.
display_children() {
  ps -o pid= --ppid "$1" 2>/dev/null || true
}

display_stop() {
  [[ -n $display_pid ]] || return 0
  local pid=$display_pid children child
  display_pid=
  children=$(display_children "$pid")
  stop_pid "$pid"
  for child in $children; do
    kill -KILL "$child" 2>/dev/null || true
  done
}

stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
