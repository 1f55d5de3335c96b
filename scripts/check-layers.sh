#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the layering of src/: a file includes only headers of its own folder or of folders below
# it, lowest first: os, base, formats, hid, chips, cape, firmware, api (quillon/ is the public
# header). Nothing in src/ includes sim/. Exits non-zero and lists each include that breaks this.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(os base formats hid chips cape firmware api)
rank() {
  local i
  for i in "${!layers[@]}"; do [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }; done
  echo 99
}
bad=0
while IFS= read -r file; do
  from=$(rank "$(cut -d/ -f2 <<<"$file")")
  while IFS= read -r header; do
    folder=${header%%/*}
    [[ $folder == quillon ]] && continue
    to=$(rank "$folder")
    if ((to > from)); then echo "FAIL: $file includes $header, a folder above its own"; bad=1; fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.h' -o -name '*.cpp' | sort)
((bad == 0)) && echo "layers: every include of src/ points to its own folder or one below"
exit $bad
