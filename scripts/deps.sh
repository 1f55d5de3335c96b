#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build needs when they are missing (run as root, or with sudo).
# While another package manager holds its lock (a fresh machine often runs its own updates at
# first boot) it waits, up to QUILLON_APT_WAIT seconds (default 900), instead of failing at once.
# Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-dev googletest libgtest-dev libbenchmark-dev zlib1g-dev libdeflate-dev
          srecord pkg-config python3-pytest python3-venv "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
deadline=$((SECONDS + ${QUILLON_APT_WAIT:-900}))
# apt-get with its arguments; again after a pause while the answer is that a lock is held.
apt_get() {
  local out rc said=
  while :; do
    rc=0
    out=$($SUDO apt-get -o DPkg::Lock::Timeout=60 "$@" 2>&1) || rc=$?
    if ((rc != 0)) && grep -qiE 'could not get lock|unable to (acquire|lock)' <<<"$out" && ((SECONDS < deadline)); then
      [ -n "$said" ] || echo "deps.sh: another package manager holds its lock; waiting for it (at most until ${QUILLON_APT_WAIT:-900} s)"
      said=1
      sleep "${QUILLON_APT_POLL:-5}"
      continue
    fi
    printf '%s\n' "$out"
    return "$rc"
  done
}
echo "installing: ${missing[*]}"
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
