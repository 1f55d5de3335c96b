#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's own instructions per HID report of a simulated upgrade, apart from the simulator's:
# callgrind counts the instructions of the library's upgrade (LibraryUpgrade, inclusive) and of
# the bare loop that sends the same reports to the same simulated device (SendRecordedReports),
# in one run of `bench_upgrade --instructions` each; the difference per report is the library's.
# A faster simulator lowers both counts alike and leaves the difference. Then the timed ratio of
# the same two runs (part [1] of bench_upgrade) for comparison.
#   bench/instructions.sh [build-dir]      (default build-bench; needs valgrind)
set -euo pipefail
build=${1:-build-bench}
bench=$build/bench/bench_upgrade
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # name, function pattern -> instructions inside that function
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$2" --callgrind-out-file="$work/$1.out" \
    "$bench" --instructions >"$work/$1.txt" 2>"$work/$1.err" || { cat "$work/$1.err" "$work/$1.txt"; exit 1; }
  sed -n 's/^summary: *//p' "$work/$1.out" | awk '{print $1}'
}
library=$(count library '*LibraryUpgrade*')
bare=$(count bare '*SendRecordedReports<false>*')
reports=$(sed -n 's/^reports \([0-9]*\).*/\1/p' "$work/library.txt")
awk -v l="$library" -v b="$bare" -v n="$reports" 'BEGIN {
  printf "instructions per report: library run %.0f, bare loop %.0f -> the library'"'"'s own %.0f (ratio %.3f), %d reports\n",
         l / n, b / n, (l - b) / n, l / b, n }'
"$bench" --skip-memory --rounds=9 | sed -n 's/^\[1\]/timed, the same runs: [1]/p'
