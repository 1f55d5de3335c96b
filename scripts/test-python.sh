#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python binding as a user gets it: pip-installs python/ into a fresh virtual environment
# (offline: no build isolation, no index), runs the binding's pytest suite (python/tests) from
# there against the simulated library of a build. Fails when pytest fails or collects no test
# (exit 5). (The README's Python host: scripts/test-readme.sh.)
# Usage: scripts/test-python.sh [build-dir]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
# Debian's interpreter, its venv and its pytest (a pyenv python3 on PATH may have neither).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
for f in libquillon_sim.so quillon; do [ -e "$build/$f" ] || { echo "FAIL: $build/$f was not built"; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== pip install ./python into a fresh virtual environment"
# The system's site-packages for pytest only; the binding comes from the install.
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-build-isolation --no-index "$root/python" \
  || { echo "FAIL: pip install of python/ failed"; exit 1; }
installed=$(cd "$work" && "$work/venv/bin/python" -c 'import quillon; print(quillon.__file__)')
case $installed in
  "$work/venv/"*) echo "installed: $installed" ;;
  *) echo "FAIL: quillon imported from $installed, not from the virtual environment"; exit 1 ;;
esac

echo "== the binding's tests, from the installed package"
cp -r python/tests "$work/tests"
rc=0
(cd "$work" && QUILLON_BINDING=installed QUILLON_LIBRARY=$build/libquillon_sim.so QUILLON_TOOL=$build/quillon \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider tests) || rc=$?
case $rc in
  0) ;;
  5) echo "FAIL: pytest collected no test"; exit 1 ;;
  *) echo "FAIL: pytest exited $rc"; exit 1 ;;
esac

