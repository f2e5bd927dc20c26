#!/usr/bin/env bash
# Builds ttyhub and runs it in the foreground ("-d") on TCP port 9600.
# COM ports: $TTYHUB_PORTS/comN when TTYHUB_PORTS is set, else /dev/ttyhub/comN,
# else /dev/ttyS{N-1}. Stop it with Ctrl-C.
#
# scripts/run.sh --demo: COM1 is a loopback device instead, a pseudo-terminal
# whose other side (socat) sends back every byte it receives, through
# TTYHUB_PORTS in a temporary directory that goes when the script ends. No
# other COM port exists then. TTYHUB_EXE=PATH runs that binary instead of
# building one (the tests do, so as not to rebuild their build directory).
set -euo pipefail
cd "$(dirname "$0")/.."
demo=0
if [ "${1:-}" = --demo ]; then demo=1; shift; fi

exe=${TTYHUB_EXE:-}
if [ -z "$exe" ]; then
  scripts/deps.sh cmake make g++
  cmake -S . -B build -DTTYHUB_TESTS=OFF >/dev/null
  cmake --build build -j"$(nproc)"
  exe=build/ttyhub
fi
[ $demo -eq 1 ] || exec "$exe" -d "$@"

command -v socat >/dev/null || scripts/deps.sh socat
ports=$(mktemp -d -t ttyhub-demo.XXXXXX)
device_pid=
server_pid=
# On every way out (the end of the server, Ctrl-C, a kill): the server and
# the device go, then their directory. Background jobs of a script ignore
# SIGINT, so they are ended by PID here.
finish() {
  trap - EXIT INT TERM HUP
  local pid
  for pid in $server_pid $device_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $server_pid $device_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$ports"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

socat PTY,link="$ports/com1",rawer PIPE &
device_pid=$!
for _ in $(seq 100); do
  [ -e "$ports/com1" ] && break
  kill -0 "$device_pid" 2>/dev/null || { echo "run.sh: the loopback device did not start" >&2; exit 1; }
  sleep 0.05
done
[ -e "$ports/com1" ] || { echo "run.sh: no loopback device after 5 s" >&2; exit 1; }

cat <<TEXT
demo: COM1 is a loopback device ($ports/com1): it sends back every byte it gets.
demo: connect with   socat -,raw,echo=0,escape=0x1d tcp:127.0.0.1:9600   (Ctrl-] leaves),
demo: type open and Enter, then type: each byte comes back through the relay.
demo: Ctrl-C here ends the server and removes $ports.
TEXT
TTYHUB_PORTS=$ports "$exe" -d "$@" &
server_pid=$!
status=0
wait "$server_pid" || status=$?
server_pid=
exit $status
