#!/usr/bin/env bash
# Installs, from Debian's packages, everything the project needs to build, run
# and test, and nothing that is already there. Both README commands start here.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # the program
  qt6-base-dev qt6-base-dev-tools librtmidi-dev
  fonts-liberation fonts-wine
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  jackd2 libjack-jackd2-dev libreaderwriterqueue-dev libboost-dev
  # the same JACK tests on PipeWire, with no session manager: the server, its
  # SPA plugins (the dummy driver, the ALSA sequencer bridge for the guest)
  # and its libjack, which only pw-jack's folder holds (JACK2's stays the
  # system's)
  pipewire pipewire-bin libpipewire-0.3-modules libspa-0.2-modules pipewire-jack
  clang-14
  libfuzzer-14-dev
  # the window as a screen reader reads it (tests/a11y): the accessibility
  # bus and registry, and Python's AT-SPI client
  at-spi2-core python3-pyatspi dbus-daemon
  # a virtual display, screenshots and a user's clicks (and a window
  # manager's close, through Debian's python3 and its Xlib)
  xvfb xauth x11-utils imagemagick xdotool xclip python3-xlib
  # every thread's stack of a test that hangs (tests/support/watchdog.sh)
  gdb procps
  # installing the program
  desktop-file-utils dpkg-dev file
  # the Windows cross build and its tests
  g++-mingw-w64-x86-64-posix wine wine64
  # a Debian 13 root with PipeWire 1.4 (tools/trixie-root.sh)
  mmdebstrap
  # the ALSA sequencer tests: a QEMU guest on Debian's kernel (tools/alsa-vm)
  libasound2-dev qemu-system-x86 busybox-static cpio
  # Qt for mingw-w64, built from Debian's source with the host Qt's tools
  # (tools/build-qt-mingw.sh): apt-get source, dpkg-source, patch
  dpkg-dev patch ccache
)

# The guest's kernel: Debian's own, downloaded once into a cache outside the
# repository (unpacked, never installed). Needs the package index, so after
# the packages.
fetch_guest_kernel() {
  "$(dirname "$0")/alsa-vm/fetch-kernel.sh" >/dev/null || {
    echo "install-deps: could not fetch the guest kernel (tools/alsa-vm/fetch-kernel.sh)" >&2
    return 1
  }
}

# The program and the JACK2 tests load the system's libjack, which must stay
# JACK2's: PipeWire's is chosen per process through LD_LIBRARY_PATH, never
# through the linker's cache (as Debian's example ld.so.conf.d file would do).
check_system_libjack() {
  local libjack
  libjack=$(ldconfig -p | awk '$1 == "libjack.so.0" && !found { print $NF; found = 1 }')
  if [[ -n $libjack && $(readlink -f "$libjack") == */pipewire-* ]]; then
    echo "install-deps: the system's libjack.so.0 is PipeWire's ($libjack): the JACK2 tests need JACK2's;" \
      "remove the ld.so.conf.d entry that points at it" >&2
    return 1
  fi
}

# tools/build-qt-mingw.sh fetches Debian's qt6-base source: the archive the
# machine installs from needs a deb-src entry.
add_source_entry() {
  if apt-get source --print-uris -qq qt6-base >/dev/null 2>&1; then
    return 0
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: no deb-src entry for qt6-base; run as root to add one" >&2
    return 1
  fi
  local list=/etc/apt/sources.list.d/keytrace-src.sources
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    # deb822: the same archive and suites, as source.
    sed -n '/^Types:.*\bdeb\b/,/^$/p' /etc/apt/sources.list.d/debian.sources |
      sed -e 's/^Types:.*/Types: deb-src/' -e '/^#/d' >"$list"
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${list%.sources}.list"
  fi
  echo "install-deps: added deb-src entries for the Qt source"
  apt-get update -q
}
add_source_entry

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} == 0)); then
  check_system_libjack
  fetch_guest_kernel
  exit
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to allow realtime priority; the test servers don't need it.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
check_system_libjack
fetch_guest_kernel
