#!/usr/bin/env bash
# A private JACK server for tests: a dummy backend, its own name, so that runs
# neither need sound hardware nor meet each other. It asks for realtime
# priority (-R) and carries on without where the machine refuses it.
#
#   jack-server.sh start NAME LOGFILE   starts `jackd -n NAME -R -d dummy
#                                       -r 48000 -p 256`, its output in LOGFILE;
#                                       waits until it answers (jack_lsp), then
#                                       prints its pid. Exit 1 (server stopped,
#                                       log on stderr) when it doesn't come up
#                                       within 10 s.
#   jack-server.sh stop PID             stops that server (TERM, then KILL after
#                                       5 s) and waits until it is gone.
#   jack-server.sh xruns LOGFILE        prints how many cycles the server missed
#                                       (xruns) so far. Without realtime priority
#                                       it sometimes misses one, and that cycle's
#                                       MIDI never reaches any client: a test that
#                                       finds messages missing and xruns > 0 runs
#                                       again from scratch instead of failing.
#
# Every client of the server needs, in its environment:
#   JACK_DEFAULT_SERVER=NAME JACK_NO_START_SERVER=1
#
# With KEYTRACE_JACK_SERVER_KIND=pipewire, start runs `pipewire` instead, with
# Debian's default configuration and no session manager: its built-in dummy
# driver runs the cycles. PipeWire's libjack ignores JACK_DEFAULT_SERVER and
# finds its server in $XDG_RUNTIME_DIR, so the caller gives each server a
# folder of its own there (mode 700) and keeps it for the server's clients;
# NAME then only names the server in messages. Its clients load PipeWire's
# libjack (the folder pw-jack puts first on LD_LIBRARY_PATH); JACK2's stays
# the system's. xruns prints 0 for it: PipeWire logs no missed cycle at its
# default level, so tests that count them run on JACK2 only.
#
# Typical use from a shell test:
#   server=keytrace-e2e-$$
#   pid=$(tools/jack/jack-server.sh start "$server" "$tmp/jackd.log")
#   trap 'tools/jack/jack-server.sh stop "$pid"' EXIT
#   export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1
set -euo pipefail

usage() {
  echo "usage: jack-server.sh start NAME LOGFILE | stop PID | xruns LOGFILE" >&2
  exit 2
}

# A killed server nobody has reaped yet is a zombie: kill -0 still succeeds on
# it, but it holds nothing any more, so it counts as gone.
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ $state != Z ]]
}

stop() {
  local pid=$1
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    alive "$pid" || return 0
    sleep 0.05
  done
  echo "jack-server.sh: server $pid did not stop" >&2
  return 1
}

case "${1:-}" in
  start)
    (($# == 3)) || usage
    name=$2 log=$3
    kind=${KEYTRACE_JACK_SERVER_KIND:-jackd}
    case $kind in
      jackd)
        server_command='jackd -n "$1" -R -d dummy -r 48000 -p 256'
        probe=(jack_lsp)
        ;;
      pipewire)
        command -v pipewire >/dev/null && command -v pw-jack >/dev/null || {
          echo "jack-server: pipewire or pw-jack is missing: run tools/install-deps.sh" >&2
          exit 1
        }
        # Two servers in one folder would share its socket name: the second
        # one could not bind it, and its clients would reach the first.
        [[ -n ${XDG_RUNTIME_DIR:-} && -d $XDG_RUNTIME_DIR ]] || {
          echo "jack-server: a PipeWire server needs XDG_RUNTIME_DIR, a folder of the caller's own" >&2
          exit 1
        }
        if pw-jack jack_lsp >/dev/null 2>&1; then
          echo "jack-server: a PipeWire server already answers in $XDG_RUNTIME_DIR" >&2
          exit 1
        fi
        server_command=pipewire
        probe=(pw-jack jack_lsp)
        ;;
      *)
        echo "jack-server: KEYTRACE_JACK_SERVER_KIND is jackd or pipewire, not $kind" >&2
        exit 2
        ;;
    esac
    # setsid: the server outlives this script and ignores the caller's terminal
    # signals; all three streams redirected, so a caller reading our output
    # (command substitution, popen) isn't kept waiting by the server. The
    # server's parent is a shell that only waits for it: a killed server is
    # reaped at once, where an orphan could stay a zombie for a while, and
    # jackd takes a registered server whose pid still answers for a running
    # one ("server already active").
    pidfile=$(mktemp)
    setsid bash -c "$server_command </dev/null >\"\$2\" 2>&1 & echo \$! >\"\$3\"; wait" \
      _ "$name" "$log" "$pidfile" </dev/null >/dev/null 2>&1 &
    pid=
    for _ in $(seq 100); do
      pid=$(cat "$pidfile" 2>/dev/null || true)
      [[ -n $pid ]] && break
      sleep 0.01
    done
    rm -f "$pidfile"
    [[ -n $pid ]] || { echo "jack-server: $kind $name did not start" >&2; exit 1; }
    for _ in $(seq 100); do
      if ! alive "$pid"; then
        echo "jack-server: $kind $name exited:" >&2
        cat "$log" >&2
        exit 1
      fi
      if JACK_DEFAULT_SERVER=$name JACK_NO_START_SERVER=1 timeout 2 "${probe[@]}" >/dev/null 2>&1; then
        echo "$pid"
        exit 0
      fi
      sleep 0.1
    done
    stop "$pid"
    echo "jack-server: $kind $name did not answer within 10 s:" >&2
    cat "$log" >&2
    exit 1
    ;;
  stop)
    (($# == 2)) || usage
    stop "$2"
    ;;
  xruns)
    (($# == 2)) || usage
    grep -c -i 'xrun' "$2" || true
    ;;
  *)
    usage
    ;;
esac
