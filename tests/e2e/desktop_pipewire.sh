#!/usr/bin/env bash
# The installed program on a PipeWire desktop as Debian and Ubuntu set one up:
# JACK2's libjack is the system's, no JACK2 server runs, and the keyboard is a
# JACK client of PipeWire's (through PipeWire's libjack, as pw-jack starts
# it). Started plainly, from the menu, keytrace must list and open that
# keyboard all the same: it runs itself on PipeWire's libjack.
# Usage: desktop_pipewire.sh BUILD_DIR CMAKE SENDER JACK_SERVER_SCRIPT
# (the test runs with PipeWire's libjack first on LD_LIBRARY_PATH, for the
# sender and jack_lsp; keytrace starts without it.)
source "$(dirname "$0")/lib.sh"

(($# == 4)) || {
  echo "usage: $0 BUILD_DIR CMAKE SENDER JACK_SERVER_SCRIPT" >&2
  exit 2
}
build=$1 cmake=$2
installed=$(mktemp -d)
DESTDIR=$installed/root "$cmake" --install "$build" --prefix /usr >"$installed/install.log" 2>&1 || {
  cat "$installed/install.log" >&2
  exit 1
}
program=$installed/root/usr/bin/keytrace
# What the menu's Exec line starts, with the environment a desktop session
# gives it: no library path of the test's.
cat >"$installed/from-menu" <<LAUNCH
#!/bin/sh
exec env -u LD_LIBRARY_PATH "$program"
LAUNCH
chmod +x "$installed/from-menu"
system_libjack=$(env -u LD_LIBRARY_PATH ldd "$program" | grep -o '/[^ ]*/libjack\.so[^ ]*' || true)
[[ -n $system_libjack && $system_libjack != */pipewire-*/* ]] || {
  echo "the installed program resolves libjack to '$system_libjack', not to JACK2's: nothing to test" >&2
  exit 1
}

attempt_body() {
  # start_with_keyboard checks that keytrace loaded PipeWire's libjack.
  start_with_keyboard
  send keyboard "90 3C 64"
  expect_box "BOX A" "$BOX_A_X" "$BOX_A_Y" "60 - 100 - 144"
}

status=0
(e2e_main "$installed/from-menu" "$3" "$4" attempt_body) || status=$?
rm -rf "$installed"
exit "$status"
