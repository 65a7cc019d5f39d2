#!/usr/bin/env bash
# Builds Debian's own Qt (qt6-base, the version the host Qt has) for
# x86_64-w64-mingw32, once per machine, into a cache folder outside the
# repository. The Windows program (preset windows-qt) is built against it.
#
#   tools/build-qt-mingw.sh
#
#   KEYTRACE_QT_MINGW_DIR  the cache folder (default /var/cache/keytrace/qt6-mingw-3)
#   KEYTRACE_QT_JOBS       parallel compile jobs (default: the number of cores)
#
# The installed Qt lands in $KEYTRACE_QT_MINGW_DIR/qt; the stamp file
# qt/keytrace-qt.stamp is written last and names the recipe (Qt version,
# configure arguments, patches). When it matches, the script does nothing; when
# it is missing (an interrupted run) the build resumes where it stopped; when the
# recipe changed, Qt is configured and installed again. Every step goes to
# $KEYTRACE_QT_MINGW_DIR/build.log with its time.
#
# Bash reads a running script from its file as it goes: replace this file
# (write a new one, then rename it) rather than edit it in place while it runs.
#
# Needs (tools/install-deps.sh brings them): a deb-src entry for the archive,
# dpkg-dev, the mingw-w64 posix compilers, the host Qt's tools (moc, rcc, uic)
# and CMake packages, ninja.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# Each recipe that drops features gets a folder of its own: a clone still on
# the older recipe keeps its Qt instead of the two rebuilding over each other.
cache=$(realpath -m "${KEYTRACE_QT_MINGW_DIR:-/var/cache/keytrace/qt6-mingw-3}")
jobs=${KEYTRACE_QT_JOBS:-$(nproc)}
prefix=$cache/qt
work=$cache/work
stamp=$prefix/keytrace-qt.stamp
log=$cache/build.log
patches=("$repo/tools/qt-mingw/no-wintab.patch")

mkdir -p "$cache" "$work"
# One build at a time per cache folder: a second run (another clone's CI)
# waits here and then finds the stamp.
exec 9>"$cache/.lock"
if ! flock -n 9; then
  echo "build-qt-mingw: another run is building Qt in $cache; waiting for it" >&2
  flock 9
fi
step_no=0
step() {
  step_no=$((step_no + 1))
  printf '%s build-qt-mingw [%d] %s\n' "$(date -u +%FT%TZ)" "$step_no" "$*" | tee -a "$log" >&2
}
fail() {
  printf '%s build-qt-mingw FAILED: %s (log: %s)\n' "$(date -u +%FT%TZ)" "$*" "$log" | tee -a "$log" >&2
  exit 1
}
# Runs a command with its output in the log only; the log's tail on failure.
run() {
  printf '+ %s\n' "$*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "$*"
  fi
}

# The host Qt's tools generate code for the cross-built one: both must be the
# same version, so the source is the host Qt's own Debian version.
version=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null) ||
  fail "the host Qt (qt6-base-dev) is not installed; run tools/install-deps.sh"

# Only what the program and its tests use; bundled third-party libraries, since
# Debian has no mingw-w64 builds of them. opengl and direct2d stay at their
# defaults: turning either off hits build bugs in Qt 6.4.2 (the font database
# needs direct2d). Only the Direct2D platform plugin is left out (direct2d1_1
# off): it compiles the whole Windows plugin a second time, and the program
# loads the Windows plugin.
configure_args=(
  -G Ninja
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=ON
  -DQT_HOST_PATH=/usr
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_printsupport=OFF
  -DFEATURE_dbus=OFF -DFEATURE_vulkan=OFF -DFEATURE_xml=OFF
  -DFEATURE_concurrent=OFF -DFEATURE_jpeg=OFF -DFEATURE_direct2d1_1=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF
  -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF
  # The form is labels, buttons, a combo box and plain text memos, and the only
  # dialog is the message box: the rest of Qt Widgets is never shown. The
  # graphics view alone is a tenth of the compile time. The input dialog stays:
  # the Windows Vista style includes its header whatever the configuration.
  -DFEATURE_graphicsview=OFF -DFEATURE_style_stylesheet=OFF
  -DFEATURE_colordialog=OFF -DFEATURE_filedialog=OFF -DFEATURE_fontdialog=OFF
  -DFEATURE_progressdialog=OFF -DFEATURE_errormessage=OFF
  -DFEATURE_wizard=OFF -DFEATURE_calendarwidget=OFF -DFEATURE_datetimeedit=OFF
  -DFEATURE_fontcombobox=OFF -DFEATURE_mdiarea=OFF -DFEATURE_dockwidget=OFF
  -DFEATURE_toolbox=OFF -DFEATURE_lcdnumber=OFF -DFEATURE_dial=OFF
  -DFEATURE_keysequenceedit=OFF -DFEATURE_undoview=OFF -DFEATURE_columnview=OFF
  -DFEATURE_treewidget=OFF -DFEATURE_tablewidget=OFF -DFEATURE_listwidget=OFF
  -DFEATURE_textbrowser=OFF -DFEATURE_splashscreen=OFF -DFEATURE_commandlinkbutton=OFF
  -DFEATURE_syntaxhighlighter=OFF -DFEATURE_datawidgetmapper=OFF
  # Nothing is printed, exported or read as a document; the only images are the
  # two PNGs in the resources, which Qt Gui reads itself, so no image format
  # plugin is loaded. The program has no tray icon. FreeType stays: the
  # program draws its text with Qt's FreeType engine, as GDI's loses letters.
  -DFEATURE_pdf=OFF -DFEATURE_textodfwriter=OFF
  -DFEATURE_textmarkdownreader=OFF -DFEATURE_textmarkdownwriter=OFF
  -DFEATURE_movie=OFF -DFEATURE_gif=OFF -DFEATURE_ico=OFF
  -DFEATURE_systemtrayicon=OFF
)
recipe=$({
  echo "qt6-base $version x86_64-w64-mingw32"
  printf '%s\n' "${configure_args[@]}"
  cat "${patches[@]}"
} | sha256sum | cut -c1-16)

if [[ -f $stamp && $(cat "$stamp") == "$recipe" ]]; then
  echo "build-qt-mingw: Qt $version for mingw-w64 is ready in $prefix" >&2
  exit 0
fi

step "Qt $version for x86_64-w64-mingw32, recipe $recipe, into $prefix ($jobs jobs)"
command -v dpkg-source >/dev/null || fail "dpkg-source missing; run tools/install-deps.sh"
command -v x86_64-w64-mingw32-g++-posix >/dev/null || fail "mingw-w64 posix compilers missing; run tools/install-deps.sh"
[[ -x /usr/lib/qt6/libexec/moc ]] || fail "the host Qt's tools are missing; run tools/install-deps.sh"

# A source tree is unpacked and patched once; the marker says it is whole.
src=$work/qtbase-$version
if [[ ! -f $src/.keytrace-patched || $(cat "$src/.keytrace-patched") != "$recipe" ]]; then
  rm -rf "$src" "$work/download"
  mkdir -p "$work/download"
  step "fetching the source: apt-get source qt6-base=$version"
  (cd "$work/download" && run apt-get source -q --download-only "qt6-base=$version") ||
    fail "apt-get source failed: the archive needs a deb-src entry (tools/install-deps.sh adds one)"
  step "unpacking with dpkg-source (Debian's own patches applied)"
  run dpkg-source -x "$work/download"/qt6-base_*.dsc "$src"
  for patch in "${patches[@]}"; do
    step "applying $(basename "$patch")"
    run patch -d "$src" -p1 --forward --input="$patch"
  done
  echo "$recipe" >"$src/.keytrace-patched"
  rm -rf "$work/build"
fi

# The toolchain is the project's own choice of compilers; Qt links its DLLs
# against the shared compiler runtime, which the program's folder carries.
# Rewritten only when it changes: a newer file makes the build configure again.
toolchain=$work/mingw-w64-qt.cmake
cat >"$toolchain.new" <<'TOOLCHAIN'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
if cmp -s "$toolchain.new" "$toolchain"; then rm "$toolchain.new"; else mv "$toolchain.new" "$toolchain"; fi

# ccache lets a build that was interrupted, or a recipe that changed, reuse
# every object it already compiled; its own folder keeps Qt's objects from
# pushing the project's out of the shared cache. Depend mode hashes the
# compiler's own dependency list instead of running the preprocessor once
# more for every file, which costs a quarter of the build on Qt's headers.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=$work/ccache CCACHE_BASEDIR=$src CCACHE_MAXSIZE=3G CCACHE_DEPEND=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

build=$work/build
if [[ ! -f $build/build.ninja || ! -f $build/.keytrace-configured || $(cat "$build/.keytrace-configured") != "$recipe" ]]; then
  rm -rf "$build"
  step "configuring"
  start=$SECONDS
  run cmake -S "$src" -B "$build" "${configure_args[@]}" "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix"
  echo "$recipe" >"$build/.keytrace-configured"
  step "configured in $((SECONDS - start)) s"
fi

step "building (nice -n 5, -j$jobs; ninja's [done/total] progress in the log)"
start=$SECONDS
run nice -n 5 ninja -C "$build" -j "$jobs"
step "built in $((SECONDS - start)) s"

step "installing into $prefix"
rm -rf "$prefix"
run cmake --install "$build"
step "installed: $(du -sh "$prefix" | cut -f1)"
echo "$recipe" >"$stamp"
step "done: Qt $version for mingw-w64 in $prefix"
