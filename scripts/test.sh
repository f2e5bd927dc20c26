#!/usr/bin/env bash
# Checks the tree's layout (clang-format-14 with .clang-format, every C and
# C++ file) and its layering (scripts/check_layers.py: no loop of files by
# includes or calls), then builds ttyhub for Linux and for Windows and runs
# every suite: unit tests,
# the end-to-end and stress suites natively and as ttyhub.exe under wine, the
# system suite in containers, the native suites under AddressSanitizer+UBSan and
# ThreadSanitizer (tests/sanitize.sh), and a bounded fuzz run of the console
# (tests/fuzz/run.sh). Warnings are errors in every build here, and a Release
# build is compiled too. Ends with every test that skipped, with its reason,
# and each part's verdict.
#
# Two passes. First everything that can run side by side, as many at once as
# there are processors (nproc): the main suite through ctest, and beside it the
# sanitizer builds and their side-by-side tests and the fuzz run (the builds and
# the fuzzer at the lowest priority, so that they take only what the tests leave).
# Then, with nothing else running, the tests that measure CPU or time, one at a
# time: the unit suites that time the layer's waits and every test marked measures_cpu / measures_time (ctest
# label "measured"), in the main build and under each sanitizer.
# TTYHUB_QUICK=1 leaves out the sanitizer and fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh
jobs=$(nproc)

# The layout first: a file off it fails the run before anything is built.
format_off=$(git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format-14 --dry-run 2>&1 | grep -c ' warning: ' || true)
if [ "$format_off" != 0 ]; then
  git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format-14 --dry-run 2>&1 | grep ' warning: ' | cut -d: -f1 | sort | uniq -c
  echo "FAILED: $format_off lines are off the layout of .clang-format (clang-format-14 -i FILE... mends them)"
  exit 1
fi
quick=${TTYHUB_QUICK:-0}
started=$(date +%s)

# Warnings are errors here (not in a user's build, where one compiler's false
# positive would stop it). The Release build is only compiled: its stronger
# optimisation shows warnings the tested build does not.
export TTYHUB_WERROR=ON
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTTYHUB_WERROR=ON >/dev/null
cmake --build build-win -j"$jobs"
cmake -S . -B build -DTTYHUB_TESTS=ON -DTTYHUB_WERROR=ON -DTTYHUB_WIN_EXE="$root/build-win/ttyhub.exe" >/dev/null
cmake --build build -j"$jobs"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTTYHUB_TESTS=ON -DTTYHUB_WERROR=ON >/dev/null
cmake --build build-release -j"$jobs"
scripts/check_layers.py build

logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs" build-fuzz
verdicts=()
status=0
verdict() {  # verdict NAME STATUS
  if [ "$2" -eq 0 ]; then verdicts+=("passed: $1"); else verdicts+=("FAILED: $1"); status=1; fi
}

# Skips print their reasons, the Python suites' and GoogleTest's alike, as
# "NAME ... skipped 'REASON'" (under CI they fail instead): each pass keeps
# them from ctest's log, and the end of the run lists them all, so that a
# green run says what it did not run.
keep_skips() {  # keep_skips BUILD_DIR FILE
  local log=$1/Testing/Temporary/LastTest.log
  : >"$2"
  [ -f "$log" ] || return 0
  grep -h " \.\.\. skipped " "$log" | sort | uniq -c >"$2" || true
}

echo "=== pass 1: side by side (-j$jobs)"
if [ "$quick" != 1 ]; then
  TTYHUB_SANITIZE_PASS=parallel TTYHUB_BUILD_NICE=19 tests/sanitize.sh >"$logs/sanitize.log" 2>&1 &
  sanitize_pid=$!
  # libFuzzer prints a line per new input: the whole of it stays in the log.
  nice -n 19 tests/fuzz/run.sh "${TTYHUB_FUZZ_SECONDS:-60}" >build-fuzz/fuzz.log 2>&1 &
  fuzz_pid=$!
fi
s=0; ctest --test-dir build -LE measured --output-on-failure -j"$jobs" || s=$?
keep_skips build "$logs/skips-main-parallel.txt"
verdict "main suite, side by side" $s
if [ "$quick" != 1 ]; then
  s=0; wait $sanitize_pid || s=$?
  cat "$logs/sanitize.log"
  verdict "sanitizer builds and their side-by-side tests ($logs/sanitize.log)" $s
  s=0; wait $fuzz_pid || s=$?
  grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' build-fuzz/fuzz.log | tail -n 25
  verdict "fuzz run (build-fuzz/fuzz.log)" $s
fi
echo "=== pass 1 took $(( $(date +%s) - started )) s since the start"

echo "=== pass 2: the tests that measure CPU or time, one at a time"
s=0; ctest --test-dir build -L measured --output-on-failure || s=$?
keep_skips build "$logs/skips-main-measured.txt"
verdict "main suite, measured tests" $s
if [ "$quick" != 1 ]; then
  s=0; TTYHUB_SANITIZE_PASS=measured tests/sanitize.sh || s=$?
  verdict "sanitizer runs, measured tests" $s
fi

echo "=== skipped tests"
skip_files=("$logs"/skips-*.txt)
if [ "$quick" != 1 ]; then skip_files+=(build-asan/test-logs/skips-*.txt build-tsan/test-logs/skips-*.txt); fi
skipped=0
for f in "${skip_files[@]}"; do
  [ -s "$f" ] || continue
  name=$(basename "$f" .txt); echo "  ${name#skips-}:"; sed 's/^/    /' "$f"; skipped=1
done
[ $skipped = 1 ] || echo "  none"
echo "=== $(( $(date +%s) - started )) s in all"
printf '%s\n' "${verdicts[@]}"
if [ $status -eq 0 ]; then echo "all suites passed"; else echo "some suites FAILED"; fi
exit $status
