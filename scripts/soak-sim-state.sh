#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Soak of the simulated machine's state folder against concurrent commands and signals, with the
# real tool in separate processes:
#   1. two `upgrade`s at once on one folder: every upgrade that exits 0 is kept (each one moves
#      the active partition, so the active partition after N finished upgrades is known);
#   2. an `upgrade` beside a `listen`: the upgrade is kept;
#   3. SIGINT or SIGTERM at a random moment of an upgrade: the folder loads, `flash info` works,
#      no temporary file is left, and the tool's exit status says what happened.
# Usage: scripts/soak-sim-state.sh [rounds] [quillon]   (defaults: 100, build/quillon)
set -uo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-100}
tool=$(realpath "${2:-build/quillon}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" sfs build "$work/new.sfs" headset version=0x00030001 seed=2 >/dev/null

active() { "$tool" --sim-dir "$1" flash info | sed -n 's/^Active partition: //p'; }
failures=0 interrupted=0 waited=0
# One upgrade's length in ms, so that the signals of part 3 fall inside upgrades.
t0=$(date +%s%N)
"$tool" --sim-dir "$work/timed" upgrade "$work/new.sfs" >/dev/null 2>&1
upgrade_ms=$(( ($(date +%s%N) - t0) / 1000000 + 1 ))
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for ((i = 0; i < rounds; i++)); do
  # 1. two upgrades at once
  d=$work/pair$i
  before=$(active "$d")
  "$tool" --sim-dir "$d" upgrade "$work/new.sfs" >"$d.a" 2>&1 & a=$!
  "$tool" --sim-dir "$d" upgrade "$work/new.sfs" >"$d.b" 2>&1 & b=$!
  wait $a; sa=$?; wait $b; sb=$?
  ok=$(( (sa == 0) + (sb == 0) ))
  waited=$((waited + ok))
  for s in $sa $sb; do [ "$s" = 0 ] || [ "$s" = 3 ] || fail "pair $i: exit $s"; done
  after=$(active "$d")
  if (( ok % 2 == 0 )); then expected=$before; else expected=$([ "$before" = 0x0 ] && echo 0x1 || echo 0x0); fi
  [ "$after" = "$expected" ] || fail "pair $i: $ok upgrades finished, active $before -> $after"

  # 2. an upgrade beside a listen
  d=$work/listen$i
  before=$(active "$d")
  "$tool" --sim-dir "$d" listen --seconds 1 >/dev/null 2>&1 & l=$!
  "$tool" --sim-dir "$d" upgrade "$work/new.sfs" >/dev/null 2>&1; su=$?
  wait $l
  after=$(active "$d")
  if [ "$su" = 0 ] && [ "$after" = "$before" ]; then fail "listen $i: the upgrade was lost"; fi

  # 3. a signal at a random moment
  d=$work/signal$i
  active "$d" >/dev/null
  "$tool" --sim-dir "$d" upgrade "$work/new.sfs" >"$d.out" 2>&1 & u=$!
  pause=$(( RANDOM * 32768 + RANDOM ))
  pause=$(( pause % upgrade_ms ))
  sleep "$((pause / 1000)).$(printf '%03d' $((pause % 1000)))"
  signal=$([ $((RANDOM % 2)) = 0 ] && echo INT || echo TERM)
  kill -s "$signal" $u 2>/dev/null
  wait $u; su=$?
  case $su in 130|143) interrupted=$((interrupted + 1)) ;; 0) ;; *) fail "signal $i ($signal): exit $su"; cat "$d.out" ;; esac
  "$tool" --sim-dir "$d" flash info >/dev/null 2>&1 || fail "signal $i ($signal): flash info fails after exit $su"
  ls "$d" | grep -q tmp && fail "signal $i: temporary file left: $(ls "$d")"
  rm -rf "$work"/pair$i "$work"/listen$i "$work"/signal$i
done
echo "$rounds rounds, $failures failures; $waited of $((2 * rounds)) paired upgrades finished;" \
  "$interrupted of $rounds signals landed during an upgrade (one takes ${upgrade_ms} ms)"
[ "$failures" = 0 ]
