#!/usr/bin/env bash
# A Debian 13 (trixie) root with the PipeWire (1.4) and libjack of today's
# desktops, for running what is built here on Debian 12 against them.
#
#   trixie-root.sh make        makes the root unless it is there and holds
#                              the packages below (mmdebstrap from Debian's
#                              archive, as root); prints its folder.
#   trixie-root.sh run CMD...  runs CMD in the root, as root, in a mount
#                              namespace of its own: this work tree at its
#                              own path, /proc, the host's /dev with a
#                              /dev/shm of its own (JACK2 servers there meet
#                              none of the host's) and a /tmp of its own.
#                              The environment is PATH, HOME and TMPDIR only,
#                              plus what `env` before CMD sets.
#
# KEYTRACE_TRIXIE_ROOT  the root's folder (default /var/cache/keytrace/trixie-root)
#
# PipeWire's libjack is in /usr/lib/x86_64-linux-gnu/pipewire-0.3/jack there,
# as on Debian 12: the JACK tests run on it as on the host, e.g.
#   trixie-root.sh run env KEYTRACE_JACK_SERVER_KIND=pipewire \
#     LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack \
#     build/debug/tests/jack/jack_driver_test
set -euo pipefail

root=$(realpath -m "${KEYTRACE_TRIXIE_ROOT:-/var/cache/keytrace/trixie-root}")
tree=$(realpath "$(dirname "$0")/..")
# The server and its tools (pw-jack, pw-metadata, pw-cli), PipeWire's libjack,
# JACK's example clients (jack_lsp for jack-server.sh) and what the test
# programs load besides libjack; for the end-to-end tests, Debian 13's Qt
# (keytrace built against Debian 12's runs on it: Qt keeps its binary
# interface within Qt 6), a virtual display and what drives and reads it.
packages=pipewire,pipewire-bin,pipewire-jack,jack-example-tools,libasound2t64,libstdc++6,procps
packages+=,libqt6widgets6,qt6-qpa-plugins,fonts-dejavu-core,xvfb,x11-utils,xdotool,xclip,python3-xlib
stamp=$root/.keytrace-packages

usage() {
  echo "usage: trixie-root.sh make | run COMMAND..." >&2
  exit 2
}

# Whether the root holds every package of ours: a root made with more (by a
# newer work tree on this machine) serves as it is.
root_complete() {
  [[ -f $stamp ]] || return 1
  local made package
  made=,$(cat "$stamp"),
  for package in ${packages//,/ }; do
    [[ $made == *,"$package",* ]] || return 1
  done
}

make_root() {
  if root_complete; then
    echo "$root"
    return
  fi
  command -v mmdebstrap >/dev/null || {
    echo "trixie-root: mmdebstrap is missing: run tools/install-deps.sh" >&2
    exit 1
  }
  [[ $(id -u) -eq 0 ]] || {
    echo "trixie-root: making the root needs root" >&2
    exit 1
  }
  # Made aside and moved into place: a root cut short is never taken for one.
  local making=$root.making
  rm -rf "$making"
  mkdir -p "$(dirname "$root")"
  mmdebstrap --quiet --variant=apt --include="$packages" trixie "$making" >&2
  echo "$packages" >"$making/.keytrace-packages"
  rm -rf "$root"
  mv "$making" "$root"
  echo "$root"
}

run_in_root() {
  [[ -f $stamp ]] || {
    echo "trixie-root: no root in $root: run trixie-root.sh make" >&2
    exit 1
  }
  local tmp
  tmp=$(mktemp -d)
  chmod 1777 "$tmp"
  local status=0
  unshare --mount --propagation private bash -c '
    set -e
    root=$1 tree=$2 tmp=$3
    shift 3
    mkdir -p "$root$tree"
    mount --bind "$tree" "$root$tree"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/dev/shm"
    mount --bind "$tmp" "$root/tmp"
    cd "$root$tree"
    exec chroot "$root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root TMPDIR=/tmp \
      bash -c "cd \"\$0\" && exec \"\$@\"" "$tree" "$@"
  ' _ "$root" "$tree" "$tmp" "$@" || status=$?
  rm -rf "$tmp"
  return "$status"
}

case "${1:-}" in
  make)
    (($# == 1)) || usage
    make_root
    ;;
  run)
    (($# >= 2)) || usage
    shift
    run_in_root "$@"
    ;;
  *) usage ;;
esac
