#!/usr/bin/env bash
# What `cmake --install` puts on a desktop, and what the Debian package built
# by CPack from the same rules carries.
#
#   check_install.sh layout BUILD_DIR CMAKE   installs into a scratch DESTDIR
#                                             under /usr and checks every file
#   check_install.sh deb BUILD_DIR CMAKE CPACK
#                                             also builds the .deb and checks
#                                             its control fields and that it
#                                             holds exactly the installed files
set -euo pipefail

mode=${1:-} build=${2:-} cmake=${3:-} cpack=${4:-}
[[ ($mode == layout || $mode == deb) && -d $build && -n $cmake ]] || {
  echo "usage: check_install.sh layout|deb BUILD_DIR CMAKE [CPACK]" >&2
  exit 2
}
[[ $mode == layout || -n $cpack ]] || { echo "check_install.sh: deb needs CPACK" >&2; exit 2; }

sizes=(16 32 48 64 128)
expected=(usr/bin/keytrace usr/share/applications/keytrace.desktop)
for n in "${sizes[@]}"; do
  expected+=("usr/share/icons/hicolor/${n}x${n}/apps/keytrace.png")
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root

DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
}

# Regular files only, sorted, relative to the root: what a user's system gets.
installed=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [[ $installed != "$wanted" ]]; then
  fail "installed files differ from the expected ones:"
  diff <(echo "$wanted") <(echo "$installed") >&2 || true
fi

binary=$root/usr/bin/keytrace
if [[ ! -x $binary ]]; then
  fail "usr/bin/keytrace is missing or not executable"
elif ! file -L "$binary" | grep -q 'ELF.*executable'; then
  fail "usr/bin/keytrace is not an ELF executable: $(file -L "$binary")"
fi

desktop=$root/usr/share/applications/keytrace.desktop
if [[ -f $desktop ]]; then
  if ! report=$(desktop-file-validate "$desktop" 2>&1) || [[ -n $report ]]; then
    fail "desktop-file-validate: $report"
  fi
  entry() { sed -n "s/^$1=//p" "$desktop" | head -n 1; }
  exec_line=$(entry Exec)
  program=${exec_line%% *}
  # The menu runs the program by name from PATH, or by the installed path.
  if [[ $program != keytrace && $program != /usr/bin/keytrace ]]; then
    fail "Exec names '$program', not the installed keytrace"
  fi
  [[ $(entry Type) == Application ]] || fail "Type is '$(entry Type)', not Application"
  [[ $(entry Terminal) == false ]] || fail "Terminal is '$(entry Terminal)', not false"
  icon=$(entry Icon)
  if [[ $icon != keytrace ]]; then
    fail "Icon names '$icon', not the theme icon keytrace"
  fi
fi

for n in "${sizes[@]}"; do
  png=$root/usr/share/icons/hicolor/${n}x${n}/apps/keytrace.png
  [[ -f $png ]] || continue  # already reported by the file list
  description=$(file -b "$png")
  if [[ $description != "PNG image data, $n x $n,"* ]]; then
    fail "${n}x${n} icon is: $description"
  fi
done

if [[ $mode == deb ]]; then
  (cd "$scratch" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package") \
    >"$scratch/cpack.log" 2>&1 || {
    cat "$scratch/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
  }
  mapfile -t debs < <(find "$scratch/package" -maxdepth 1 -name '*.deb')
  if ((${#debs[@]} != 1)); then
    fail "cpack made ${#debs[@]} .deb files, not one"
  else
    deb=${debs[0]}
    # dpkg-deb -c: permissions owner size date time path; regular files and links.
    packed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort)
    if [[ $packed != "$installed" ]]; then
      fail "the .deb holds other files than cmake --install puts down:"
      diff <(echo "$installed") <(echo "$packed") >&2 || true
    fi
    field() { dpkg-deb -f "$deb" "$1"; }
    [[ $(field Package) == keytrace ]] || fail "Package is '$(field Package)'"
    [[ $(field Section) == sound ]] || fail "Section is '$(field Section)'"
    [[ -n $(field Maintainer) ]] || fail "no Maintainer"
    [[ -n $(field Description) ]] || fail "no Description"
    [[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
      fail "Architecture is '$(field Architecture)'"
    depends=$(field Depends)
    # Found by dpkg-shlibdeps in the binary, not written by hand. MIDI comes
    # in through libjack (our own input), no longer through RtMidi.
    [[ $depends != *librtmidi* ]] || fail "Depends still names RtMidi: $depends"
    for library in libqt6widgets6 libjack-jackd2-0 libc6; do
      [[ $depends == *"$library "* || $depends == *"$library," || $depends == *"$library" ]] ||
        fail "Depends lacks $library: $depends"
    done
    [[ $depends == *qt6-qpa-plugins* ]] || fail "Depends lacks qt6-qpa-plugins: $depends"
  fi
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install $mode: ok (${#expected[@]} files)"
