#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every fuzz target (clang, libFuzzer, ASan + UBSan) and runs each one.
#
#   scripts/fuzz.sh [seconds] [build-dir]
#       every target for a while (default 20 s; the test command's brief run), seeded with its
#       committed corpus fuzz/corpus/<target>/; new inputs go to <build-dir>/corpus/<target>/.
#       The targets run side by side, as many at once as there are cores.
#   scripts/fuzz.sh --long [executions] [workers] [build-dir] [max-seconds]
#       the deep run: every target until it has run `executions` inputs (default 10000000),
#       split over `workers` processes (default 4) at nice 10, or until `max-seconds` have
#       passed (default: no limit); prints per target the executions, the time and the rate per
#       worker. Logs: <build-dir>/long/<target>/. Measured on 4 workers of a shared 15-core
#       machine: the file-parser targets run 5,000 to 40,000 inputs per second per worker
#       (sfs_plan about 100,000): 10 M in 0.5 to 8 minutes each. The device-side targets keep one
#       simulated machine for the run, but every input is a protocol exchange of hundreds to
#       thousands of reports (a Tahiti ROM that never reports ready is read 5000 times; a
#       download is about 800 exchanges): eeprom_replies about 2,200, device_replies about 1,000,
#       tahiti_download about 450 per second per worker, so 10 M take 20 minutes, 45 minutes and
#       1.5 hours on 4 workers.
#   scripts/fuzz.sh --merge [build-dir]
#       folds the inputs found so far into the committed corpora, keeping only those that add
#       coverage (libFuzzer -merge=1), so the corpora stay small and free of duplicates.
#
# A crash, a sanitizer report or a hang stops the run with a non-zero exit; the input that did it
# is left in the build folder (crash-*, timeout-*, leak-*). A target's source may carry a line
# "// fuzz-options: ..." with libFuzzer options of its own (e.g. a smaller -max_len).
# JOBS sets the build's parallelism (default: every core); FUZZ_TARGETS="name ..." (e.g.
# "ptc_container sfs_image") runs only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=brief
case ${1:-} in --long) mode=long; shift ;; --merge) mode=merge; shift ;; esac
if [ "$mode" = long ]; then
  executions=${1:-10000000}
  workers=${2:-4}
  build=${3:-build-fuzz}
  limit=${4:-0}
elif [ "$mode" = merge ]; then
  build=${1:-build-fuzz}
else
  seconds=${1:-20}
  build=${2:-build-fuzz}
fi
case $build in /*) ;; *) build=$root/$build ;; esac

scripts/deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF -DQUILLON_CLI=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "${JOBS:-$(nproc)}"

options_of() {  # target name -> its own libFuzzer options
  sed -n 's|^// fuzz-options: *||p' "$root/fuzz/$1.cpp"
}

targets=()
for target in "$build"/fuzz/fuzz_*; do
  source=${target##*/fuzz_}
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $source "* ]]; then continue; fi
  targets+=("$target")
done

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  source=${name#fuzz_}
  seeds=$root/fuzz/corpus/$source
  corpus=$build/corpus/$name
  mkdir -p "$corpus" "$seeds"
  read -r -a own <<<"$(options_of "$source")"
  case $mode in
    brief)  # the targets run side by side, one per core; their reports follow in order
      while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
      rm -f "$build/brief-$name.rc"
      (rc=0
       (cd "$build" && "$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 "${own[@]}" \
         "$corpus" "$seeds") >"$build/brief-$name.log" 2>&1 || rc=$?
       echo "$rc" >"$build/brief-$name.rc") &
      ;;
    long)
      logs=$build/long/$name
      rm -rf "$logs"
      mkdir -p "$logs"
      echo "== $name: $executions executions on $workers workers"
      start=$(date +%s)
      if ! (cd "$logs" && nice -n 10 "$target" -runs=$((executions / workers)) -jobs="$workers" -workers="$workers" \
              -max_total_time="$limit" -max_len=65536 -timeout=10 -print_final_stats=1 "${own[@]}" "$corpus" "$seeds" >/dev/null 2>&1); then
        echo "   FINDING: see $logs/fuzz-*.log"
        status=1
      fi
      seconds=$(( $(date +%s) - start ))
      done_runs=$(cat "$logs"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s+=$1} END {print s+0}')
      echo "   $done_runs executions in ${seconds}s: $(( done_runs / (seconds > 0 ? seconds : 1) / workers )) per second per worker"
      ;;
    merge)
      echo "== $name: merging into fuzz/corpus/$source"
      fresh=$build/merge/$source
      rm -rf "$fresh"
      mkdir -p "$fresh"
      (cd "$build" && "$target" -merge=1 -max_len=65536 "${own[@]}" "$fresh" "$seeds" "$corpus" >/dev/null 2>&1)
      rm -rf "$seeds"
      mv "$fresh" "$seeds"
      echo "   $(ls "$seeds" | wc -l) inputs, $(du -sh "$seeds" | cut -f1)"
      ;;
  esac
done
if [ "$mode" = brief ]; then
  wait
  for target in "${targets[@]}"; do
    name=$(basename "$target")
    echo "== $name (${seconds}s)"
    if [ "$(cat "$build/brief-$name.rc" 2>/dev/null)" = 0 ]; then
      tail -1 "$build/brief-$name.log"
    else
      tail -40 "$build/brief-$name.log"
      echo "   FINDING: see $build/brief-$name.log"
      status=1
    fi
  done
fi
exit $status
