#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's own instructions per HID report, apart from the simulated machine's, for the SFS
# upgrade of the simulated headset (bench_upgrade) and the EEPROM patch of a simulated RU2070v
# (bench_patch). For each, callgrind counts one `--instructions` run of the library's call
# (LibraryUpgrade, LibraryPatch, inclusive) and of the bare loop that sends the same reports to
# the same simulated device (SendRecordedReports); the calls from the library or the loop into the
# simulated machine (quillon::sim::, with all they call) are its share and are taken apart, except
# what the machine spends on the events the library makes and closes, which counts as the
# library's (a real system charges for those too). Callgrind's counts do not vary from run to run.
# Goal: the library's own at most twice the bare loop's own. Then the timed runs of both benches.
#   bench/instructions.sh [build-dir]      (default build-bench; needs valgrind)
set -euo pipefail
build=${1:-build-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name, bench, function pattern -> "total simulator events" instructions inside that function
count() {
  valgrind --tool=callgrind --compress-strings=no --compress-pos=no --collect-atstart=no --toggle-collect="$3" \
    --callgrind-out-file="$work/$1.out" "$build/bench/$2" --instructions >"$work/$1.txt" 2>"$work/$1.err" ||
    { cat "$work/$1.err" "$work/$1.txt"; exit 1; }
  awk '
    /^fn=/ { fn = substr($0, 4); next }
    /^cfn=/ { cfn = substr($0, 5); next }
    /^calls=/ { call = 1; next }
    /^summary:/ { total = $2; next }
    /^[0-9]/ {
      if (call && fn !~ /quillon::sim::/ && cfn ~ /quillon::sim::/) {
        sim += $2
        if (cfn ~ /quillon::sim::Machine::(CreateEvent|CloseHandle)\(/) events += $2
      }
      call = 0
    }
    END { printf "%d %d %d\n", total, sim, events }' "$work/$1.out"
}

figure() {  # title, bench, library function pattern
  local library bare reports
  library=$(count "$2-library" "$2" "$3")
  bare=$(count "$2-bare" "$2" '*SendRecordedReports<false>*')
  reports=$(sed -n 's/^reports \([0-9]*\).*/\1/p' "$work/$2-library.txt")
  awk -v title="$1" -v l="$library" -v b="$bare" -v n="$reports" 'BEGIN {
    split(l, L, " "); split(b, B, " ")
    own = (L[1] - L[2] + L[3]) / n; events = L[3] / n; bareOwn = (B[1] - B[2]) / n
    printf "%s, %d reports, instructions per report:\n", title, n
    printf "  library run %.0f: the library'"'"'s own %.1f (of which %.1f on the events it makes), the simulated machine %.0f\n",
           L[1] / n, own, events, (L[2] - L[3]) / n
    printf "  bare loop   %.0f: its own %.1f, the simulated machine %.0f\n", B[1] / n, bareOwn, B[2] / n
    ratio = own / bareOwn
    printf "  the library'"'"'s own / the bare loop'"'"'s own: %.2f (goal <= 2) %s\n", ratio, ratio <= 2 ? "PASS" : "FAIL" }'
}

figure "SFS upgrade of the simulated headset" bench_upgrade '*LibraryUpgrade*'
figure "EEPROM patch of a simulated RU2070v (map B, 32-byte chunks)" bench_patch '*LibraryPatch*'
echo "timed, the same runs (each with the simulator's time):"
"$build/bench/bench_upgrade" --skip-memory --rounds=9 | sed -n 's/^\[1\]/  [1]/p'
"$build/bench/bench_patch" --rounds=9 | sed 's/^/  /'
