#!/usr/bin/env bash
# Boots Debian's own kernel under QEMU (TCG, no KVM) on a root folder of the
# host instead of an initramfs copy, loads the ALSA sequencer and virtual raw
# MIDI modules and runs one script of cases in that one boot; exits with the
# script's status.
#   boot-root.sh SCRIPT [ARG...]
# SCRIPT (any executable file, a shell script with its #! line) is copied into
# the guest as /run/keytrace-guest-script and run there as root, chrooted into
# the root folder, with ARGs. Its output is the console's. The root folder is
# shared read-only over 9p and overlaid with a tmpfs: the guest writes what it
# likes, and nothing reaches the host but the console and KEYTRACE_VM_OUT.
# A boot that brings back no result (a hang under a busy host, a crash before
# the script ran) is tried once more.
#   KEYTRACE_VM_ROOT     the root folder (default /, this machine's own; for
#                        example a Debian 13 root from tools/trixie-root.sh)
#   KEYTRACE_VM_SHARES   host folders seen in the guest at their own paths,
#                        writable through a tmpfs like the root (default: this
#                        work tree, so that a root without it still has it)
#   KEYTRACE_VM_OUT      a host folder the guest writes into for real, at its
#                        own path (logs, screenshots); none by default
#   KEYTRACE_GUEST_*     every variable of this form is set for the script
#   KEYTRACE_VM_CACHE    the kernel cache fetch-kernel.sh fills (default ~/.cache/keytrace/alsa-vm)
#   KEYTRACE_VM_TIMEOUT  seconds one boot may take (default 600)
#   KEYTRACE_VM_KEEP     a folder to keep the initramfs and console logs in
#   KEYTRACE_VM_MEMORY   the guest's memory in MB (default 2048)
#   KEYTRACE_VM_CPUS     the guest's processors (default 2)
# The script finds /dev/snd with Midi Through (snd-seq-dummy) and four VirMIDI
# ports (snd-virmidi, card 0: /dev/snd/midiC0D0 ... D3), /proc, /sys, /dev/pts,
# /dev/shm, and tmpfs on /tmp and /run.
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 SCRIPT [ARG...]" >&2
  exit 2
fi
script=$(realpath "$1")
shift
repo=$(cd "$(dirname "$0")/../.." && pwd)
started=$(date +%s.%N)

for tool in qemu-system-x86_64 busybox cpio; do
  command -v "$tool" >/dev/null || { echo "alsa-vm: $tool is missing: run tools/install-deps.sh" >&2; exit 1; }
done
[[ -x /bin/busybox ]] && file -L /bin/busybox | grep -q 'statically linked' ||
  { echo "alsa-vm: a static busybox is needed (busybox-static): run tools/install-deps.sh" >&2; exit 1; }
source "$(dirname "$0")/lib.sh"
vm_kernel

root_folder=$(realpath "${KEYTRACE_VM_ROOT:-/}")
[[ -x $root_folder/bin/sh ]] || { echo "alsa-vm: $root_folder has no /bin/sh: not a root folder" >&2; exit 1; }
shares=()
for share in ${KEYTRACE_VM_SHARES-$repo}; do shares+=("$(realpath "$share")"); done
out=
if [[ -n ${KEYTRACE_VM_OUT:-} ]]; then
  out=$(realpath "$KEYTRACE_VM_OUT")
  mkdir -p "$out"
fi

vm_work keytrace-root-vm

# ---- the initramfs: busybox, the modules, the script -----------------------
initramfs=$work/initramfs
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,dev,proc,sys,new,ro,rw}
cp /bin/busybox "$initramfs/bin/busybox"
# The virtio and 9p modules first: the root comes through them.
vm_copy_modules "$initramfs" virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci \
  netfs fscache 9pnet 9pnet_virtio 9p overlay $VM_SOUND_MODULES
cp "$script" "$initramfs/guest-script"
printf '%s\n' "$@" >"$initramfs/guest-args"
# Variables for the script, quoted for the shell.
for name in $(compgen -v KEYTRACE_GUEST_ || true); do
  printf 'export %s=%q\n' "$name" "${!name}"
done >"$initramfs/guest-env"
# Mount tag and path of each shared folder, one a line; tags are short.
{
  index=0
  for share in "${shares[@]}"; do
    echo "share$index overlay $share"
    index=$((index + 1))
  done
  [[ -n $out ]] && echo "out direct $out"
} >"$initramfs/shares"

cat >"$initramfs/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
for module in $(cat /mods/order); do insmod /mods/$module.ko || echo "alsa-vm: insmod $module failed"; done
echo "alsa-vm: modules loaded at $(cut -d' ' -f1 /proc/uptime) s"
# A read-only 9p folder made writable: LOWER, UPPER (its tmpfs's folder), TARGET.
overlay() {
  mkdir -p "$2/upper" "$2/work" &&
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$3"
}
p9() { mount -t 9p -o "trans=virtio,version=9p2000.L,msize=262144,cache=loose$3" "$1" "$2"; }
mount -t tmpfs -o mode=755 rw /rw
mkdir -p /ro/root && p9 root /ro/root ,ro && overlay /ro/root /rw/root /new || {
  echo "alsa-vm: the root folder did not mount"
  echo "KEYTRACE-GUEST-RESULT=125"
  poweroff -f
}
while read -r tag kind path; do
  mkdir -p "/ro/$tag" "/new$path"
  if [ "$kind" = direct ]; then
    p9 "$tag" "/new$path" ""
  else
    p9 "$tag" "/ro/$tag" ,ro && overlay "/ro/$tag" "/rw/$tag" "/new$path"
  fi || echo "alsa-vm: $path did not mount"
done </shares
mount -t proc proc /new/proc
mount -t sysfs sysfs /new/sys
mount -t devtmpfs dev /new/dev
mkdir -p /new/dev/pts /new/dev/shm
mount -t devpts devpts /new/dev/pts
mount -t tmpfs -o mode=1777 shm /new/dev/shm
mount -t tmpfs -o mode=1777 tmp /new/tmp
mount -t tmpfs -o mode=755 run /new/run
cp /guest-script /new/run/keytrace-guest-script
chmod +x /new/run/keytrace-guest-script
cp /guest-env /new/run/keytrace-guest-env
set --
while IFS= read -r arg; do set -- "$@" "$arg"; done </guest-args
echo "alsa-vm: root ready at $(cut -d' ' -f1 /proc/uptime) s"
chroot /new /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LANG=C.UTF-8 /bin/sh -c '. /run/keytrace-guest-env; cd /; exec /run/keytrace-guest-script "$@"' guest "$@"
result=$?
echo "alsa-vm: script done at $(cut -d' ' -f1 /proc/uptime) s"
echo "KEYTRACE-GUEST-RESULT=$result"
sync
poweroff -f
INIT
chmod +x "$initramfs/init"
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
prepared=$(date +%s.%N)

# ---- boot -------------------------------------------------------------------
virtfs=(-virtfs "local,path=$root_folder,mount_tag=root,security_model=none,readonly=on,multidevs=remap")
index=0
for share in "${shares[@]}"; do
  virtfs+=(-virtfs "local,path=$share,mount_tag=share$index,security_model=none,readonly=on,multidevs=remap")
  index=$((index + 1))
done
[[ -n $out ]] && virtfs+=(-virtfs "local,path=$out,mount_tag=out,security_model=none,multidevs=remap")
# The processor: QEMU 7.2's emulation of what `max` offers breaks Wine and the
# Qt it runs. With SMAP every Wine process dies on a page fault at iretq.
# With AVX2, Qt Gui's AVX2 blending reads through vpmaskmovd just below a
# 64 KB boundary and faults on masked-out lanes, which must never fault; with
# AVX2 hidden but VAES (and VPCLMULQDQ) offered, Qt Core's VAES hashing runs
# AVX2 instructions all the same and faults at start-up. CI's machines have
# no hardware virtualisation, so TCG it is.
vm_boot_until_result "$work" \
  -accel tcg -cpu max,-smap,-avx2,-vaes,-vpclmulqdq -smp "${KEYTRACE_VM_CPUS:-2}" -m "${KEYTRACE_VM_MEMORY:-2048}" \
  -nodefaults -no-user-config -nographic -serial stdio -no-reboot -net none "${virtfs[@]}" \
  -kernel "$kernel/vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 mitigations=off"
finished=$(date +%s.%N)
echo "alsa-vm: preparing $(awk "BEGIN{printf \"%.1f\", $prepared-$started}") s, whole run $(awk "BEGIN{printf \"%.1f\", $finished-$started}") s"
[[ -n $result ]] || { echo "alsa-vm: no result from the guest" >&2; exit 1; }
exit "$result"
