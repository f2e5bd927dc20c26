#!/usr/bin/env bash
# Builds ttyhub and runs it in the foreground ("-d") on TCP port 9600.
# COM ports: $TTYHUB_PORTS/comN when TTYHUB_PORTS is set, else /dev/ttyhub/comN,
# else /dev/ttyS{N-1}. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake make g++
cmake -S . -B build -DTTYHUB_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec build/ttyhub -d "$@"
