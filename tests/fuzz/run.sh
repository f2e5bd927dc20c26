#!/usr/bin/env bash
# Builds the console fuzz target with clang (build-fuzz) and fuzzes it for a bounded time,
# starting from the seed corpus in tests/fuzz/corpus.
#
# Usage: tests/fuzz/run.sh [SECONDS]        (default 60)
# Knobs: TTYHUB_FUZZ_JOBS=N runs N fuzzing processes side by side (default 1);
#        TTYHUB_FUZZ_ARGS adds libFuzzer options; TTYHUB_WERROR=ON makes warnings errors (scripts/test.sh sets it).
# Inputs the fuzzer finds go to build-fuzz/fuzz-corpus (the seeds are copied there), so the
# committed corpus only changes by hand; a failing input goes to build-fuzz/fuzz-artifacts and
# is replayed with: build-fuzz/tests/fuzz/fuzz_console FILE
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
seconds=${1:-60}
case $seconds in ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac
jobs=${TTYHUB_FUZZ_JOBS:-1}
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTTYHUB_FUZZ=ON -DTTYHUB_SANITIZE= -DTTYHUB_WERROR="${TTYHUB_WERROR:-OFF}" $([ -x /usr/bin/python3 ] && echo -DPython3_EXECUTABLE=/usr/bin/python3) >/dev/null
if ! cmake --build "$build" --target fuzz_console -j"$(nproc)"; then
  echo "building the fuzz target failed; if libFuzzer did not link, install clang's runtime:" >&2
  echo "  apt-get install -y libclang-rt-\$(clang --version | sed -n 's/.*version \([0-9]*\).*/\1/p;q')-dev" >&2
  exit 1
fi
target="$build/tests/fuzz/fuzz_console"

work="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$work" "$artifacts"
cp -f "$root"/tests/fuzz/corpus/* "$work"/

# Every seed first, once: a seed that fails is a regression, whatever the fuzzing finds.
"$target" -runs=0 -artifact_prefix="$artifacts/" "$root/tests/fuzz/corpus" >/dev/null 2>"$artifacts/seeds.log" || {
  cat "$artifacts/seeds.log" >&2; echo "a seed input fails" >&2; exit 1; }

args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
      -dict="$root/tests/fuzz/console.dict" -artifact_prefix="$artifacts/" -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then args+=(-fork="$jobs"); fi
# shellcheck disable=SC2086
TTYHUB_FUZZ_STATS=1 "$target" "${args[@]}" ${TTYHUB_FUZZ_ARGS:-} "$work"
