#!/bin/sh
# The list on today's PipeWire (1.4, Debian 13): run in the guest that
# tools/alsa-vm/boot-root.sh boots on the Debian 13 root (tools/trixie-root.sh),
# as pipewire_guest_test runs on Debian 12's PipeWire in the initramfs guest.
# PipeWire starts with the same configuration (the sequencer bridge, a dummy
# driver), the test and the sender it starts load PipeWire's libjack. The
# test runs twice: as the program runs (it asks PipeWire's libjack for port
# aliases), and with PIPEWIRE_PROPS of the user's own, which the program
# leaves alone: no aliases then, and the list knows the bridge's ports by
# their names.
#   KEYTRACE_GUEST_TEST    pipewire_guest_test, built on Debian 12
#   KEYTRACE_GUEST_SENDER  keytrace_midi_sender, built on Debian 12
#   KEYTRACE_GUEST_CONF    tests/alsa/pipewire-guest.conf
set -u
mkdir -p /run/pipewire && chmod 700 /run/pipewire
export XDG_RUNTIME_DIR=/run/pipewire HOME=/tmp
cp "$KEYTRACE_GUEST_CONF" /usr/share/pipewire/keytrace-guest.conf
# Where the test was built to find it.
cp "$KEYTRACE_GUEST_SENDER" /bin/keytrace_midi_sender
echo "pipewire-guest: $(pipewire --version | tr '\n' ' ')"
pipewire -c keytrace-guest.conf >/tmp/pipewire.log 2>&1 &
export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack
status=0
echo "pipewire-guest: as the program runs"
"$KEYTRACE_GUEST_TEST" --gtest_color=no || status=1
echo "pipewire-guest: with PIPEWIRE_PROPS of the user's own"
PIPEWIRE_PROPS='{ node.latency = 256/48000 }' "$KEYTRACE_GUEST_TEST" --gtest_color=no || status=1
if [ "$status" != 0 ]; then
  echo "pipewire-guest: pipewire's log:"
  cat /tmp/pipewire.log
fi
exit "$status"
