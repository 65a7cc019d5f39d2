#!/usr/bin/env bash
# run.sh SCRIPT PROGRAM: runs the Python SCRIPT on PROGRAM with a virtual X
# display and a session bus of their own; the accessibility bus and its
# registry start on that bus when the program first asks for them, and end
# with it.
set -euo pipefail
source "$(dirname "$0")/../../tools/display.sh"
scratch=$(mktemp -d)
trap 'display_stop; rm -rf "$scratch"' EXIT
display_start "$scratch"
status=0
dbus-run-session -- /usr/bin/python3 "$1" "$2" || status=$?
exit "$status"
