#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz) and fuzzes each for a bounded time, starting
# from its seed corpus: the console (tests/fuzz/corpus), then the Telnet codec
# (tests/fuzz/telnet_corpus).
#
# Usage: tests/fuzz/run.sh [SECONDS] [TARGET...]   (default 60 seconds each; targets: console telnet)
# Knobs: TTYHUB_FUZZ_JOBS=N runs N fuzzing processes side by side (default 1);
#        TTYHUB_FUZZ_ARGS adds libFuzzer options; TTYHUB_WERROR=ON makes warnings errors (scripts/test.sh sets it).
# Inputs the fuzzer finds go to build-fuzz/fuzz-corpus (the console's; the codec's to
# build-fuzz/fuzz-corpus-telnet; the seeds are copied there), so the committed corpora only
# change by hand; a failing input goes to build-fuzz/fuzz-artifacts (-telnet) and is replayed
# with: build-fuzz/tests/fuzz/fuzz_console FILE (fuzz_telnet FILE)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
seconds=${1:-60}
case $seconds in ''|*[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2 ;; esac
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(console telnet)
for t in "${targets[@]}"; do
  case $t in console|telnet) ;; *) echo "unknown fuzz target $t (console, telnet)" >&2; exit 2 ;; esac
done
jobs=${TTYHUB_FUZZ_JOBS:-1}
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTTYHUB_FUZZ=ON -DTTYHUB_SANITIZE= -DTTYHUB_WERROR="${TTYHUB_WERROR:-OFF}" $([ -x /usr/bin/python3 ] && echo -DPython3_EXECUTABLE=/usr/bin/python3) >/dev/null
if ! cmake --build "$build" $(printf -- '--target fuzz_%s ' "${targets[@]}") -j"$(nproc)"; then
  echo "building the fuzz targets failed; if libFuzzer did not link, install clang's runtime:" >&2
  echo "  apt-get install -y libclang-rt-\$(clang --version | sed -n 's/.*version \([0-9]*\).*/\1/p;q')-dev" >&2
  exit 1
fi

for t in "${targets[@]}"; do
  target="$build/tests/fuzz/fuzz_$t"
  if [ "$t" = console ]; then
    seeds="$root/tests/fuzz/corpus" dict="$root/tests/fuzz/console.dict"
    work="$build/fuzz-corpus" artifacts="$build/fuzz-artifacts"
  else
    seeds="$root/tests/fuzz/${t}_corpus" dict="$root/tests/fuzz/$t.dict"
    work="$build/fuzz-corpus-$t" artifacts="$build/fuzz-artifacts-$t"
  fi
  mkdir -p "$work" "$artifacts"
  cp -f "$seeds"/* "$work"/

  # Every seed first, once: a seed that fails is a regression, whatever the fuzzing finds.
  "$target" -runs=0 -artifact_prefix="$artifacts/" "$seeds" >/dev/null 2>"$artifacts/seeds.log" || {
    cat "$artifacts/seeds.log" >&2; echo "a seed input of fuzz_$t fails" >&2; exit 1; }

  echo "fuzzing fuzz_$t for ${seconds}s"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
        -dict="$dict" -artifact_prefix="$artifacts/" -print_final_stats=1)
  if [ "$jobs" -gt 1 ]; then args+=(-fork="$jobs"); fi
  # shellcheck disable=SC2086
  TTYHUB_FUZZ_STATS=1 "$target" "${args[@]}" ${TTYHUB_FUZZ_ARGS:-} "$work"
done
