#!/usr/bin/env bash
# Boots Debian's own kernel under QEMU (TCG, no KVM) with an initramfs of ours,
# loads the ALSA sequencer and virtual raw MIDI modules and runs one test
# program in the guest; exits with the program's status.
#   run-guest.sh PROGRAM [ARG...]
# PROGRAM is copied in with the libraries ldd names; ARGs are passed to it.
# A boot that brings back no result (a hang under a busy host, a crash before
# the program ran) is tried once more.
#   KEYTRACE_VM_CACHE    the kernel cache fetch-kernel.sh fills (default ~/.cache/keytrace/alsa-vm)
#   KEYTRACE_VM_TIMEOUT  seconds one boot may take (default 600)
#   KEYTRACE_VM_KEEP     a folder to keep the initramfs and console logs in
#   KEYTRACE_VM_PROGRAMS more programs for the guest's /bin, with their libraries
#   KEYTRACE_VM_PIPEWIRE a PipeWire configuration file: the guest then starts
#                        `pipewire` with it before the test (no session
#                        manager), and the test and its children load
#                        PipeWire's libjack, as pw-jack would have them
#   KEYTRACE_VM_MEMORY   the guest's memory in MB (default 512; 1024 with
#                        PipeWire, whose files make the initramfs some 17 MB)
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 PROGRAM [ARG...]" >&2
  exit 2
fi
program=$(realpath "$1")
shift
started=$(date +%s.%N)

for tool in qemu-system-x86_64 busybox cpio; do
  command -v "$tool" >/dev/null || { echo "alsa-vm: $tool is missing: run tools/install-deps.sh" >&2; exit 1; }
done
[[ -x /bin/busybox ]] && file -L /bin/busybox | grep -q 'statically linked' ||
  { echo "alsa-vm: a static busybox is needed (busybox-static): run tools/install-deps.sh" >&2; exit 1; }
source "$(dirname "$0")/lib.sh"
vm_kernel

vm_work keytrace-alsa-vm

# ---- the initramfs ----------------------------------------------------------
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,mods,usr/share/alsa}
cp /bin/busybox "$root/bin/busybox"
# alsa-lib reads its configuration before it opens anything.
cp /usr/share/alsa/alsa.conf "$root/usr/share/alsa/"
vm_copy_modules "$root" $VM_SOUND_MODULES

# copy_libraries FILE...: the libraries ldd names for each FILE, at their
# own paths.
copy_libraries() {
  local file library
  for file in "$@"; do
    ldd "$file" | grep -o '/[^ ]*' | sort -u | while read -r library; do
      [[ -e $root$library ]] && continue
      mkdir -p "$root$(dirname "$library")"
      cp -L "$library" "$root$library"
    done
  done
}

cp "$program" "$root/bin/guest-test"
copy_libraries "$program"
for extra in ${KEYTRACE_VM_PROGRAMS:-}; do
  cp "$extra" "$root/bin/"
  copy_libraries "$extra"
done
printf '%s\n' "$@" >"$root/guest-args"

# PipeWire, at the paths it was built for: the server, the modules and SPA
# plugins a server without a session manager and its JACK clients load, the
# client configurations, and its libjack in the folder pw-jack names.
memory=${KEYTRACE_VM_MEMORY:-512}
if [[ -n ${KEYTRACE_VM_PIPEWIRE:-} ]]; then
  memory=${KEYTRACE_VM_MEMORY:-1024}
  command -v pipewire >/dev/null || { echo "alsa-vm: pipewire is missing: run tools/install-deps.sh" >&2; exit 1; }
  pw_modules=$(dirname "$(ls /usr/lib/*/pipewire-0.3/libpipewire-module-adapter.so | head -1)")
  spa_plugins=$(dirname "$pw_modules")/spa-0.2
  pw_files=("$(command -v pipewire)")
  for module in protocol-native access client-node adapter metadata spa-node-factory link-factory; do
    pw_files+=("$pw_modules/libpipewire-module-$module.so")
  done
  for plugin in support/libspa-support alsa/libspa-alsa audioconvert/libspa-audioconvert control/libspa-control; do
    pw_files+=("$spa_plugins/$plugin.so")
  done
  pw_files+=("$(readlink -f "$pw_modules/jack/libjack.so.0")")
  for file in "${pw_files[@]}"; do
    [[ -e $file ]] || { echo "alsa-vm: $file is missing: run tools/install-deps.sh" >&2; exit 1; }
    mkdir -p "$root$(dirname "$file")"
    cp -L "$file" "$root$file"
  done
  ln -s "$(basename "${pw_files[-1]}")" "$root$pw_modules/jack/libjack.so.0"
  copy_libraries "${pw_files[@]}"
  mkdir -p "$root/usr/share/pipewire"
  cp /usr/share/pipewire/client.conf /usr/share/pipewire/jack.conf "$root/usr/share/pipewire/"
  cp "$KEYTRACE_VM_PIPEWIRE" "$root/usr/share/pipewire/keytrace-guest.conf"
  cat >"$root/guest-setup" <<SETUP
mkdir -p /run/pipewire && chmod 700 /run/pipewire
export XDG_RUNTIME_DIR=/run/pipewire HOME=/tmp
${pw_files[0]} -c keytrace-guest.conf >/tmp/pipewire.log 2>&1 &
export LD_LIBRARY_PATH=$pw_modules/jack
echo "alsa-vm: pipewire started at \$(cut -d' ' -f1 /proc/uptime) s"
SETUP
fi

cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
# libjack looks for its server's files here before it gives up.
mkdir -p /dev/shm && mount -t tmpfs shm /dev/shm
for module in $(cat /mods/order); do insmod /mods/$module.ko || echo "alsa-vm: insmod $module failed"; done
echo "alsa-vm: modules loaded at $(cut -d' ' -f1 /proc/uptime) s"
if [ -f /guest-setup ]; then . /guest-setup; fi
set --
while IFS= read -r arg; do set -- "$@" "$arg"; done </guest-args
/bin/guest-test "$@"
result=$?
if [ "$result" != 0 ] && [ -f /tmp/pipewire.log ]; then
  echo "alsa-vm: pipewire's log:"
  cat /tmp/pipewire.log
fi
echo "alsa-vm: test done at $(cut -d' ' -f1 /proc/uptime) s"
echo "KEYTRACE-GUEST-RESULT=$result"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
prepared=$(date +%s.%N)

# ---- boot -------------------------------------------------------------------
vm_boot_until_result "$work" \
  -accel tcg -cpu max -smp 1 -m "$memory" -nodefaults -no-user-config -nographic \
  -serial stdio -no-reboot -net none \
  -kernel "$kernel/vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 mitigations=off"
finished=$(date +%s.%N)
echo "alsa-vm: preparing $(awk "BEGIN{printf \"%.1f\", $prepared-$started}") s, whole run $(awk "BEGIN{printf \"%.1f\", $finished-$started}") s"
[[ -n $result ]] || { echo "alsa-vm: no result from the guest" >&2; exit 1; }
exit "$result"
