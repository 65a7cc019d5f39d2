#!/usr/bin/env bash
# Fuzzes the MIDI input component (tests/fuzz) with libFuzzer for a number of
# seconds (default 600). Builds with clang-14 into build/fuzz, starts from the
# seed corpus in tests/fuzz/corpus, writes new inputs to a scratch folder (never
# into the repository) and ends with libFuzzer's final stats line.
#   tools/fuzz.sh [seconds] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true

build=build/fuzz
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKEYTRACE_FUZZ=ON -DKEYTRACE_GUI=OFF -DKEYTRACE_BENCH=OFF -DKEYTRACE_WERROR=ON >/dev/null
cmake --build "$build" -j2 --target keytrace_midi_input_fuzzer

scratch=$(mktemp -d "${TMPDIR:-/tmp}/keytrace-fuzz.XXXXXX")
root=$PWD
mkdir -p "$build/artifacts"
echo "fuzz: ${seconds} s, new inputs in $scratch, crashes in $build/artifacts"

# The first folder receives new inputs; the seeds are only read. Inputs are
# kept under 1000 bytes so that any of them can join the seed corpus. With
# -jobs the fuzzer runs as a child that logs to fuzz-0.log in the working
# folder, which is therefore the build folder.
status=0
(cd "$build" && rm -f fuzz-0.log &&
  ./tests/fuzz/keytrace_midi_input_fuzzer "$scratch" "$root/tests/fuzz/corpus" \
    -max_total_time="$seconds" -jobs=1 -workers=1 -max_len=1000 -print_final_stats=1 \
    -artifact_prefix="$root/$build/artifacts/" "$@" >fuzz-parent.log 2>&1) || status=$?

log=$build/fuzz-0.log
grep -E 'INITED|DONE|stat::|Test unit written|ERROR|check failed|==[0-9]+==' "$log" | tail -20
echo "fuzz: exit $status, log $log, $(find "$scratch" -type f | wc -l) new inputs in $scratch"
exit "$status"
