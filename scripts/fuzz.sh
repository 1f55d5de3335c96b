#!/usr/bin/env bash
# Builds every fuzz target (clang, libFuzzer, ASan + UBSan) and runs each for a while.
# Usage: scripts/fuzz.sh [seconds-per-target] [build-dir]   (defaults: 20, build-fuzz)
# A crash, a sanitizer report or a hang stops the run with a non-zero exit; the input that did it
# is left in the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${2:-build-fuzz}
case $build in /*) ;; *) build=$PWD/$build ;; esac
scripts/deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF -DQUILLON_CLI=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
for target in "$build"/fuzz/fuzz_*; do
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name (${seconds}s)"
  (cd "$build" && "$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 "$corpus" 2>&1 | tail -1)
done
