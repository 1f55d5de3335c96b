#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the quillon tool and runs the main job against the simulated headset: its identity,
# then a firmware upgrade with an image built on the spot, the headset's state kept in a
# temporary folder between the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >build.configure.log 2>&1 || { cat build.configure.log; exit 1; }
cmake --build build -j "$(nproc)" --target quillon_cli
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
build/quillon --sim info
build/quillon sfs build "$state/fw.sfs" headset version=0x30001 seed=5
build/quillon --sim --sim-dir "$state/headset" upgrade "$state/fw.sfs"
build/quillon --sim --sim-dir "$state/headset" flash info
