#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only a loopback
# interface: its TCP port 9600 meets no other run on this machine, so server
# tests need no lock and can run side by side. Needs root (or user namespaces).
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && TTYHUB_E2E_PRIVATE_NET=1 exec "$@"' private-net "$@"
fi
exec unshare --user --map-root-user --net -- sh -c 'ip link set lo up && TTYHUB_E2E_PRIVATE_NET=1 exec "$@"' private-net "$@"
