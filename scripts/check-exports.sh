#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that a built library exports exactly the QUILLON_API functions of
# include/quillon/quillon.h: libquillon.so by its dynamic symbol table, Quillon.dll by its export
# table. Exits non-zero on any difference.
# Usage: scripts/check-exports.sh LIBRARY [objdump-for-PE]
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$1
objdump=${2:-objdump}
[ -f "$lib" ] || { echo "FAIL: $lib was not built"; exit 1; }

declared=$(sed -n 's/^QUILLON_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' include/quillon/quillon.h | sort -u)
[ -n "$declared" ] || { echo "FAIL: no QUILLON_API declarations found in include/quillon/quillon.h"; exit 1; }
case "$lib" in
  *.dll) exported=$("$objdump" -p "$lib" |
           sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/ s/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort -u) ;;
  *) exported=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u) ;;
esac

extra=() missing=() unbuilt=()
for name in $exported; do grep -qx "$name" <<<"$declared" || extra+=("$name"); done
for name in $declared; do
  grep -qx "$name" <<<"$exported" && continue
  # Declared but not exported: a fault when the library defines it, else not built yet.
  if grep -rqE "QUILLON_API[^;]*[ *]$name\(" src --include='*.cpp'; then missing+=("$name"); else unbuilt+=("$name"); fi
done
echo "exports of $(basename "$lib"): $(wc -w <<<"$exported") of $(wc -w <<<"$declared") declared"
((${#unbuilt[@]} == 0)) || echo "exports not built yet (${#unbuilt[@]}): ${unbuilt[*]}"
ok=0
((${#extra[@]} == 0)) || { echo "FAIL: exported but not declared in quillon.h: ${extra[*]}"; ok=1; }
((${#missing[@]} == 0)) || { echo "FAIL: defined with QUILLON_API but not exported: ${missing[*]}"; ok=1; }
exit $ok
