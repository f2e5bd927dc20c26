#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build and test tools is missing.
# Usage: scripts/deps.sh [package...]   (default: everything the tests use)
# A suite whose tool is missing skips those tests (under CI it fails): every tool
# a test calls has its package here.
set -euo pipefail
packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
  packages=(cmake make g++ g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 wixl msitools wine wine64 python3 libgtest-dev
            socat ser2net python3-serial gensio-bin clang libclang-rt-14-dev clang-format-14
            util-linux mount iproute2 procps nftables systemd debootstrap systemd-container
            dpkg-dev lintian groff-base man-db)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
