#!/usr/bin/env bash
# Builds the quillon tool and runs the main job against the simulated headset.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >build.configure.log 2>&1 || { cat build.configure.log; exit 1; }
cmake --build build -j "$(nproc)" --target quillon_cli
build/quillon --sim info
