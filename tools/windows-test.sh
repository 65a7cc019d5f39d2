#!/usr/bin/env bash
# Cross-builds keytrace for Windows (preset windows-cross, mingw-w64) and runs
# its tests under Wine, headless, in a Wine prefix that belongs to the build.
#
#   tools/windows-test.sh [build-folder] [ctest arguments...]
#
# The build folder defaults to build/windows-cross. The Wine server is started
# first, detached from every pipe: a server that a test starts would inherit
# ctest's output pipe and keep ctest waiting for ever. It is stopped again on
# every way out, so no Wine process outlives the run.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$repo/build/windows-cross}")
(($# > 0)) && shift

cd "$repo"
cmake --preset windows-cross -B "$build"
cmake --build "$build" -j2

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
stop_wine() {
  "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  if [[ -n $keeper ]]; then wait "$keeper" 2>/dev/null || true; fi
}
trap stop_wine EXIT

# The server needs the prefix folder; wineboot fills it on first use, which
# takes a while once.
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

log=$build/windows-test.log
status=0
ctest --test-dir "$build" --timeout 60 -j2 --output-on-failure "$@" >"$log" 2>&1 || status=$?
# The closing summary: pass count, label times, the failed tests.
sed -n '/tests passed/,$p' "$log"
if ((status != 0)); then
  echo "windows-test: ctest failed ($status); full output in $log" >&2
fi
exit "$status"
