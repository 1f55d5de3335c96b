#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python binding's tests (python/tests, pytest) and the README's Python example, against
# the simulated library of a build. Fails when pytest fails or collects no test (exit 5).
# Usage: scripts/test-python.sh [build-dir]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
# Debian's pytest belongs to the system interpreter.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
for f in libquillon_sim.so quillon; do [ -e "$build/$f" ] || { echo "FAIL: $build/$f was not built"; exit 1; }; done
rc=0
QUILLON_LIBRARY=$build/libquillon_sim.so QUILLON_TOOL=$build/quillon \
  "$python" -m pytest -q -p no:cacheprovider python/tests || rc=$?
case $rc in
  0) ;;
  5) echo "FAIL: pytest collected no test"; exit 1 ;;
  *) echo "FAIL: pytest exited $rc"; exit 1 ;;
esac

echo "== the README's Python example against the simulated library"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -n '/^```python$/,/^```$/{/^```/d;p}' README.md >"$work/app.py"
"$build/quillon" sfs build "$work/fw.sfs" headset version=0x30001 seed=5 >/dev/null
out=$(PYTHONPATH=python QUILLON_LIBRARY=$build/libquillon_sim.so "$python" "$work/app.py" "$work/fw.sfs") \
  || { echo "$out"; echo "FAIL: the README's Python example exited non-zero"; exit 1; }
printf '%s\n' "$out" | grep -v '^upgrade: '
for line in "Product: Quillon Headset" "ANC: 2" "upgrade: 100 %"; do
  grep -qxF "$line" <<<"$out" || { echo "FAIL: README example: no line '$line'"; exit 1; }
done
