#!/usr/bin/env bash
# Builds the native suite twice, under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan) and under ThreadSanitizer (build-tsan), and runs the unit tests and the
# native end-to-end tests against each. Any sanitizer report fails the run: the runtime
# options below stop the program at the first report (abort, so the server dies of SIGABRT),
# ctest fails a test whose binary aborts, and the end-to-end harness fails a test whose server
# printed a report on its standard error.
#
# Usage: tests/sanitize.sh [asan|tsan]...        (default: both)
# Knobs: TTYHUB_SANITIZE_STRESS=1 also runs the stress suite, scaled down (TTYHUB_STRESS_SCALE,
#        default 0.1 here), under each sanitizer; TTYHUB_SANITIZE_JOBS sets the build jobs;
#        TTYHUB_SANITIZE_PASS=parallel runs only the builds and the tests that run side by side,
#        =measured only the tests that measure CPU or time (the timing unit suites among them), one at
#        a time (scripts/test.sh runs the first beside the main suite, the second alone);
#        TTYHUB_BUILD_NICE gives the builds a nice value; TTYHUB_WERROR=ON makes warnings errors
#        (scripts/test.sh sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${TTYHUB_SANITIZE_JOBS:-$(nproc)}

# halt_on_error + abort_on_error: the first report ends the process with SIGABRT, which
# ctest and the harness both see; exitcode covers the reports that exit instead.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:print_summary=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:exitcode=87:print_summary=1"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:exitcode=66:second_deadlock_stack=1:report_signal_unsafe=1:print_summary=1"
export PYTHONDONTWRITEBYTECODE=1

# The stress suite is too long for a sanitized server at full size; with the knob it runs
# scaled down.
# The system modules run the binary inside containers, where a sanitizer's
# runtime is not installed: they run only in the plain build.
excluded='stress|system'
if [ "${TTYHUB_SANITIZE_STRESS:-0}" = 1 ]; then
  excluded=system
  export TTYHUB_STRESS_SCALE=${TTYHUB_STRESS_SCALE:-0.1}
  export TTYHUB_SOAK_SECONDS=${TTYHUB_SOAK_SECONDS:-30}
fi

# The tests run on the system's Python (standard library only).
python=()
python_bin=python3
if [ -x /usr/bin/python3 ]; then python=(-DPython3_EXECUTABLE=/usr/bin/python3); python_bin=/usr/bin/python3; fi

pass=${TTYHUB_SANITIZE_PASS:-both}
case $pass in parallel|measured|both) ;; *) echo "TTYHUB_SANITIZE_PASS: parallel, measured or both" >&2; exit 2 ;; esac
nice_build=(nice -n "${TTYHUB_BUILD_NICE:-0}")

sanitizers=("$@")
[ ${#sanitizers[@]} -gt 0 ] || sanitizers=(asan tsan)

# The skips of a pass ("NAME ... skipped 'REASON'" in ctest's log), kept in
# DIR/test-logs/skips-SANITIZER-PASS.txt: scripts/test.sh lists them at its end.
keep_skips() {  # keep_skips DIR SANITIZER-PASS
  local log=$1/Testing/Temporary/LastTest.log out=$1/test-logs/skips-$2.txt
  mkdir -p "$1/test-logs"
  : >"$out"
  [ -f "$log" ] || return 0
  grep -h " \.\.\. skipped " "$log" | sort | uniq -c >"$out" || true
}

status=0
run_one() {
  local name=$1 flags=$2 dir="$root/build-$1"
  if [ "$pass" != measured ]; then
    rm -f "$dir"/test-logs/skips-*.txt  # none left from an earlier run
    echo "=== $name: build ($dir, TTYHUB_SANITIZE=$flags)"
    cmake -S "$root" -B "$dir" -DTTYHUB_SANITIZE="$flags" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${python[@]}" \
      -DTTYHUB_WIN_EXE= -DTTYHUB_WERROR="${TTYHUB_WERROR:-OFF}" >/dev/null
    if ! "${nice_build[@]}" cmake --build "$dir" -j"$jobs"; then
      # A target that does not build fails the run; the server alone still gets its e2e run.
      status=1
      "${nice_build[@]}" cmake --build "$dir" --target ttyhub -j"$jobs" || return 0
    fi
    echo "=== $name: unit tests and native end-to-end tests, side by side"
    # Each server test runs in a network namespace of its own (tests/private-net.sh), so
    # they run side by side and meet no other run on port 9600.
    ctest --test-dir "$dir" -L '^(native|unit)$' -LE "$excluded|measured" --no-tests=error \
      --output-on-failure -j"$jobs" || status=1
    keep_skips "$dir" "$name-parallel"
  fi
  if [ "$pass" != parallel ]; then
    echo "=== $name: the tests that measure CPU or time (timing unit suites among them), one at a time"
    ctest --test-dir "$dir" -L measured -LE "$excluded" --no-tests=error --output-on-failure || status=1
    keep_skips "$dir" "$name-measured"
  fi
}

for s in "${sanitizers[@]}"; do
  case $s in
    asan) run_one asan address,undefined ;;
    tsan) run_one tsan thread ;;
    *) echo "unknown sanitizer set: $s (asan or tsan)" >&2; exit 2 ;;
  esac
done
if [ $status -eq 0 ]; then echo "sanitizer runs passed"; else echo "sanitizer runs FAILED"; fi
exit $status
