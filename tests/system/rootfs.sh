#!/usr/bin/env bash
# Prints the path of a cached Debian root file system in which systemd boots
# (systemd-nspawn --boot), made with debootstrap when it is missing or when
# the package list below changes. The cache lives outside the work tree:
# $TTYHUB_CACHE (default ~/.cache/ttyhub)/rootfs-<hash of the list>.
# Callers never boot the cached tree itself: they copy it (cp -a --reflink=auto)
# or mount an overlay on it, so every test starts from the same clean root.
# Progress goes to standard error; the path alone to standard output.
set -euo pipefail
suite=bookworm
packages=systemd,systemd-sysv,dbus,python3-minimal,socat,iproute2,procps
cache=${TTYHUB_CACHE:-$HOME/.cache/ttyhub}
key=$(printf '%s %s\n' "$suite" "$packages" | sha256sum | cut -c1-12)
root=$cache/rootfs-$key

if [ -f "$root/.complete" ]; then echo "$root"; exit 0; fi

command -v debootstrap >/dev/null || "$(dirname "$0")/../../scripts/deps.sh" debootstrap >&2
# The mirror apt already uses on this machine (deb822 sources or the classic list).
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null \
           | grep -v security | head -n 1 || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || { echo "rootfs.sh: no Debian mirror in apt's sources" >&2; exit 1; }

mkdir -p "$cache"
exec 9>"$cache/rootfs.lock"
flock 9
if [ -f "$root/.complete" ]; then echo "$root"; exit 0; fi
rm -rf "$root.tmp"
echo "rootfs.sh: debootstrap $suite into $root (about a minute)" >&2
debootstrap --variant=minbase --include="$packages" "$suite" "$root.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 \
  || { tail -n 20 "$cache/debootstrap.log" >&2; exit 1; }
# A root password is never needed: the tests drive the container from outside.
echo ttyhub-test >"$root.tmp/etc/hostname"
touch "$root.tmp/.complete"
rm -rf "$root"
mv "$root.tmp" "$root"
echo "$root"
