#!/usr/bin/env bash
# Puts Debian's own kernel (the package linux-image-amd64 points at) and the
# modules our guests load into the guest cache, unpacked, never installed: the
# sequencer tests boot it under QEMU. The modules: sound/, and for a guest
# whose root is a host folder (boot-root.sh) virtio, 9p and overlay. Prints the
# cache folder. Runs once per kernel version, and again when an older cache
# lacks some of the modules; later calls only check that it is there.
#   KEYTRACE_VM_CACHE  where the cache lives (default ~/.cache/keytrace/alsa-vm)
set -euo pipefail

cache=${KEYTRACE_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/keytrace/alsa-vm}
mkdir -p "$cache"
cd "$cache"

# The version is taken from what was unpacked before when the package index
# can't be asked (no network, no apt lists): the guest needs a kernel, not the
# newest one.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}' || true
}
package=$(kernel_package)
if [[ -z $package && $(id -u) -eq 0 ]] && ! compgen -G "kernel/*/vmlinuz" >/dev/null; then
  # A machine whose package lists were never fetched (or were cleaned).
  apt-get update -q >&2 || true
  package=$(kernel_package)
fi
if [[ -z $package ]]; then
  if compgen -G "kernel/*/vmlinuz" >/dev/null; then
    echo "$cache"
    exit 0
  fi
  echo "fetch-kernel: apt-cache knows no linux-image-amd64 (run apt-get update)" >&2
  exit 1
fi
version=${package#linux-image-}
target=kernel/$version
# The module folders, as the package has them under lib/modules/*/kernel.
module_dirs=(sound drivers/virtio fs/9p fs/fscache fs/netfs fs/overlayfs net/9p)
complete() {
  [[ -f $1/vmlinuz ]] || return 1
  local dir
  for dir in "${module_dirs[@]}"; do [[ -d $1/$dir ]] || return 1; done
}
if complete "$target"; then
  echo "$cache"
  exit 0
fi

work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt-get download drops to its own user when it can
(cd "$work" && apt-get download -q "$package" >&2)
# Only the kernel image and the modules named above: the whole package
# unpacks to some 400 MB.
patterns=('./boot/vmlinuz-*')
for dir in "${module_dirs[@]}"; do patterns+=("./lib/modules/*/kernel/$dir/*"); done
dpkg-deb --fsys-tarfile "$work"/"$package"_*.deb | tar -x -C "$work" --wildcards "${patterns[@]}"
mkdir -p "$work/out"
mv "$work"/boot/vmlinuz-* "$work/out/vmlinuz"
for dir in "${module_dirs[@]}"; do
  mkdir -p "$work/out/$(dirname "$dir")"
  mv "$work"/lib/modules/*/kernel/"$dir" "$work/out/$dir"
done
# One kernel is enough: an older one goes.
rm -rf kernel
mkdir -p kernel
mv "$work/out" "$target"
echo "$cache"
