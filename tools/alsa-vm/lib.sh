# What both guests share (run-guest.sh, boot-root.sh): the kernel from the
# cache, its modules copied into an initramfs, and a boot that is tried once
# more when it brings back no result. Sourced; sets nothing until called.

# vm_work NAME: sets work to KEYTRACE_VM_KEEP (kept), or to a temporary
# folder NAME.XXXXXX that goes when the script exits.
vm_work() {
  if [[ -n ${KEYTRACE_VM_KEEP:-} ]]; then
    work=$KEYTRACE_VM_KEEP
    mkdir -p "$work"
  else
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap 'rm -rf "$work"' EXIT
  fi
}

# vm_kernel: sets kernel to the cached kernel's folder (fetch-kernel.sh fills
# it), or fails with a hint. Never downloads during a test run: the installer
# fetched it.
vm_kernel() {
  local cache=${KEYTRACE_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/keytrace/alsa-vm}
  kernel=$(ls -d "$cache"/kernel/*/ 2>/dev/null | sort -V | tail -1 || true)
  kernel=${kernel%/}
  [[ -n $kernel && -f $kernel/vmlinuz ]] ||
    { echo "alsa-vm: no guest kernel in $cache: run tools/install-deps.sh" >&2; return 1; }
}

# The ALSA sequencer and virtual raw MIDI modules, in the order insmod needs
# them; snd-hrtimer isn't pulled in by anything, but the sequencer's queues
# want a timer.
VM_SOUND_MODULES="soundcore snd snd-timer snd-hrtimer snd-seq-device snd-rawmidi snd-seq snd-seq-dummy
                  snd-seq-midi-event snd-seq-midi snd-seq-virmidi snd-virmidi"

# vm_copy_modules ROOT MODULE...: the kernel's modules, unpacked, into
# ROOT/mods, and their names in load order into ROOT/mods/order.
vm_copy_modules() {
  local root=$1 module file
  shift
  mkdir -p "$root/mods"
  for module in "$@"; do
    # Module files may spell a name with - or _.
    file=$(find "$kernel" -name "$module.ko*" -o -name "${module//-/_}.ko*" | head -1)
    [[ -n $file ]] || { echo "alsa-vm: module $module not in $kernel (run tools/alsa-vm/fetch-kernel.sh)" >&2; return 1; }
    case $file in
      *.xz) xz -dc "$file" >"$root/mods/$module.ko" ;;
      *.zst) zstd -dcq "$file" >"$root/mods/$module.ko" ;;
      *) cp "$file" "$root/mods/$module.ko" ;;
    esac
  done
  echo "$@" >"$root/mods/order"
}

# vm_boot_until_result WORK QEMU-ARGUMENT...: boots (a second time when the
# first boot brings back no KEYTRACE-GUEST-RESULT line) with the console on
# standard output and in WORK/console-N.log; sets result to the guest's
# status, empty when neither boot brought one.
vm_boot_until_result() {
  local work=$1 attempt boot_start boot_end
  shift
  result=
  for attempt in 1 2; do
    boot_start=$(date +%s.%N)
    timeout "${KEYTRACE_VM_TIMEOUT:-600}" qemu-system-x86_64 "$@" </dev/null | tee "$work/console-$attempt.log" || true
    boot_end=$(date +%s.%N)
    echo "alsa-vm: boot $attempt took $(awk "BEGIN{printf \"%.1f\", $boot_end-$boot_start}") s (start to power-off)"
    result=$(tr -d '\r' <"$work/console-$attempt.log" | sed -n 's/^KEYTRACE-GUEST-RESULT=\([0-9]*\)$/\1/p' | tail -1)
    [[ -n $result ]] && return 0
    echo "alsa-vm: boot $attempt brought back no result" >&2
  done
}
