#!/usr/bin/env bash
# Builds ttyhub for Linux and for Windows and runs every suite: unit tests,
# the end-to-end and stress suites natively and as ttyhub.exe under wine, the
# native suites under AddressSanitizer+UBSan and ThreadSanitizer, and a
# bounded fuzz run of the console. Ends with the test runner's summary.
# TTYHUB_QUICK=1 skips the sanitizer and fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build-win -j"$jobs"
cmake -S . -B build -DTTYHUB_TESTS=ON -DTTYHUB_WIN_EXE="$root/build-win/ttyhub.exe" >/dev/null
cmake --build build -j"$jobs"

status=0
# Each server test runs in a network namespace of its own (tests/private-net.sh),
# so the fixed port 9600 never meets another run on this machine.
ctest --test-dir build --output-on-failure -j"$jobs" || status=1

if [ "${TTYHUB_QUICK:-0}" != 1 ]; then
  if [ -x tests/sanitize.sh ]; then tests/sanitize.sh || status=1; fi
  if [ -x tests/fuzz/run.sh ]; then
    # libFuzzer prints a line per new input: keep them in a log, show the end.
    mkdir -p build-fuzz
    fuzz_status=0
    tests/fuzz/run.sh "${TTYHUB_FUZZ_SECONDS:-60}" > build-fuzz/fuzz.log 2>&1 || fuzz_status=1
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' build-fuzz/fuzz.log | tail -n 25
    if [ $fuzz_status -ne 0 ]; then echo "fuzz run FAILED (build-fuzz/fuzz.log)"; status=1; fi
  fi
fi
if [ $status -eq 0 ]; then echo "all suites passed"; else echo "some suites FAILED"; fi
exit $status
