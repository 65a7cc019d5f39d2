#!/usr/bin/env bash
# The Windows program and its MIDI input on a real MIDI system: Wine's winmm
# reading the kernel's sequencer, which only a real kernel has, so in a QEMU
# guest booted on this machine's root (tools/alsa-vm/boot-root.sh) that runs
# guest_cases.sh, every case in one boot.
#
#   windows_guest.sh WINE BUILD
#
# BUILD is the windows-qt build (its keytrace-windows folder and the test
# programs). Made here on the host, before the boot: the Wine prefix the guest
# uses (made in the guest it took minutes; here, seconds; kept in BUILD/guest
# for later runs) and the Linux peer that plays the keyboard there. The Linux
# program the Windows one is compared with is the debug build's
# (KEYTRACE_GUEST_LINUX_PROGRAM names another), run in the guest on ALSA.
set -euo pipefail
(($# == 2)) || {
  echo "usage: $0 WINE BUILD" >&2
  exit 2
}
wine=$1
build=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
guest=$build/guest
mkdir -p "$guest"

peer=$guest/guest_midi_peer
if [[ ! -x $peer || $here/guest_midi_peer.cpp -nt $peer ]]; then
  c++ -std=c++17 -O2 -Wall -Wextra -Werror -o "$peer" "$here/guest_midi_peer.cpp" -lasound
fi

# A prefix of its own: the one the host's tests use has its server running.
prefix=$guest/wineprefix
if [[ ! -f $prefix/system.reg ]]; then
  rm -rf "$prefix"
  (
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY
    "$wine" wineboot </dev/null >/dev/null 2>&1
    "$(dirname "$wine")/wineserver" -w </dev/null >/dev/null 2>&1 || wineserver -w </dev/null >/dev/null 2>&1
  )
  [[ -f $prefix/system.reg ]] || {
    echo "windows_guest: Wine made no prefix in $prefix" >&2
    exit 1
  }
fi

# What the cases leave for a person to look at (screenshots, logs).
out=$guest/out
rm -rf "$out"
mkdir -p "$out"
shares=$repo
[[ $build == "$repo"/* ]] || shares+=" $build"
KEYTRACE_GUEST_WINEPATH=${WINEPATH:-} KEYTRACE_VM_OUT=$out KEYTRACE_VM_SHARES=$shares KEYTRACE_VM_TIMEOUT=${KEYTRACE_VM_TIMEOUT:-480} \
  "$repo/tools/alsa-vm/boot-root.sh" "$here/guest_cases.sh" "$repo" "$wine" "$build" "$peer" "$out"
