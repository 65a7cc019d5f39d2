#!/usr/bin/env bash
# Cross-builds keytrace for Windows with mingw-w64 and runs its tests under
# Wine, on a virtual display of its own.
#
#   tools/windows-test.sh [build-folder] [ctest arguments...]
#
#   KEYTRACE_WINDOWS_PRESET  windows-qt (default): the whole program, with the Qt
#                            that tools/build-qt-mingw.sh builds once per machine
#                            (about 15 minutes the first time); its folder lands in
#                            <build-folder>/keytrace-windows.
#                            windows-cross: the MIDI subsystem, the platform code
#                            and the winmm driver only, without Qt.
#
# The build folder defaults to build/<preset>. The Wine server is started first,
# detached from every pipe: a server that a test starts would inherit ctest's
# output pipe and keep ctest waiting for ever. It is stopped again on every way
# out, and so is the display, so no Wine process or Xvfb outlives the run.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
preset=${KEYTRACE_WINDOWS_PRESET:-windows-qt}
case $preset in
  windows-qt | windows-cross) ;;
  *)
    echo "windows-test: unknown preset $preset" >&2
    exit 2
    ;;
esac
build=$(realpath -m "${1:-$repo/build/$preset}")
(($# > 0)) && shift

cd "$repo"
timings=()
if [[ $preset == windows-qt ]]; then
  start=$SECONDS
  tools/build-qt-mingw.sh
  timings+=("Qt for mingw-w64 $((SECONDS - start)) s")
fi
start=$SECONDS
cmake --preset "$preset" -B "$build"
cmake --build "$build" -j2
timings+=("program build $((SECONDS - start)) s")

# The emulator the build found is the one the tests run under.
wine=$(sed -n 's/^KEYTRACE_WINE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [[ -z $wine || ! -x $wine ]]; then
  echo "windows-test: no Wine found (tools/install-deps.sh installs it)" >&2
  exit 1
fi
wineserver=$(dirname "$wine")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)

export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

keeper=
xvfb=
stop_all() {
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  if [[ -n $keeper ]]; then wait "$keeper" 2>/dev/null || true; fi
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -f "${display_file:-}"
}
trap stop_all EXIT

if [[ $preset == windows-qt ]]; then
  # The window's tests need a display: a virtual one, whose number Xvfb picks
  # (-displayfd), so that runs side by side never share one.
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" </dev/null >"$build/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    grep -q '[0-9]' "$display_file" && break
    sleep 0.1
  done
  grep -q '[0-9]' "$display_file" || {
    echo "windows-test: Xvfb did not start: $(cat "$build/xvfb.log")" >&2
    exit 1
  }
  export DISPLAY=:$(tr -dc 0-9 <"$display_file")

  # The program and the tests link Qt's DLLs and the compiler's runtime, which
  # Wine finds along WINEPATH (the program's own folder carries copies).
  qt=$(sed -n 's/^KEYTRACE_QT_MINGW_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
  dll_dirs=("${qt:-/var/cache/keytrace/qt6-mingw-3}/qt/bin")
  for dll in libstdc++-6.dll libwinpthread-1.dll; do
    dll_dirs+=("$(dirname "$(realpath "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)")")")
  done
  winepath=
  for dir in "${dll_dirs[@]}"; do winepath+="${winepath:+;}Z:${dir//\//\\}"; done
  export WINEPATH=$winepath
fi

# The server needs the prefix folder; wineboot fills it on first use, which
# takes a while once.
start=$SECONDS
mkdir -p "$WINEPREFIX"
if ! "$wineserver" -p </dev/null >/dev/null 2>&1 || ! "$wine" wineboot </dev/null >/dev/null 2>&1; then
  echo "windows-test: Wine would not start in $WINEPREFIX" >&2
  exit 1
fi

# Keeps the desktop up between test processes (see wine_desktop_keeper.cpp).
"$wine" "$build/tests/windows/wine_desktop_keeper.exe" </dev/null >/dev/null 2>&1 &
keeper=$!

# Every notification under Wine is a round trip to the Wine server: the ring
# stress test gets a size that finishes well inside its time limit.
export KEYTRACE_STRESS_COUNT=${KEYTRACE_STRESS_COUNT:-100000}

# A test process under Wine is now and then killed by a signal that no test
# code sends (seen once in over a thousand runs, and never again in that test): each
# failed test gets one more attempt, and every test that needed it is named
# below, so that a test failing for its own reasons still shows. The same
# tests run natively, without a second attempt, in the Linux presets.
log=$build/windows-test.log
status=0
ctest --test-dir "$build" --timeout 60 -j2 --output-on-failure --repeat until-pass:2 "$@" >"$log" 2>&1 ||
  status=$?
timings+=("Wine tests $((SECONDS - start)) s")
# The closing summary: pass count, label times, the failed tests.
sed -n '/tests passed/,$p' "$log"
retried=$({ grep -E 'Test +#[0-9]+: .*(\*\*\*|Subprocess|Timeout)' "$log" || true; } |
  sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/' | sort -u)
if [[ -n $retried ]]; then
  echo "windows-test: failed once under Wine, then passed or failed again (see $log):" $retried
fi
echo "windows-test: ${timings[*]/%/;}"
if [[ $preset == windows-qt && -f $build/screenshot-windows.png ]]; then
  echo "windows-test: the program under Wine: $build/screenshot-windows.png"
fi
if ((status != 0)); then
  echo "windows-test: ctest failed ($status); full output in $log" >&2
fi
exit "$status"
