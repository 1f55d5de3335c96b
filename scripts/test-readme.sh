#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every code block of README.md, as a reader would use it. A shell block says how it is checked
# by the comment line above it, <!-- readme-test: KIND -->:
#   run                      run in the source tree, in order, with HOME a scratch folder
#   run in the host's folder run in a scratch folder holding app.c and app.py (the README's C and
#                            Python hosts)
#   configure                each `cmake -S . -B DIR ...` configured into a scratch DIR (the
#                            builds themselves are the test command's); other lines must be
#                            `cmake --build DIR` of such a DIR
#   test-command             each line a script that the test command itself runs, as written
# A C block must compile as strict C11 and the C host and the Python host must show what they
# promise against the simulated library; a CMake block is built as a host project against the
# install. A shell block without a kind, or a block of another language, fails the check.
# Also checks that scripts/deps.sh waits for the package manager's lock instead of failing.
# Needs the build folder `build` (the README's); run from the test command after the build and the
# Windows leg (the configure block of the DLL needs the cross compiler).
# Usage: scripts/test-readme.sh   (README_TEST_KEEP=1 keeps the scratch folder and the blocks' output)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -z "${README_TEST_KEEP:-}" ] || trap - EXIT
export HOME=$work/home
mkdir -p "$HOME" "$work/host" "$work/blocks"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# --- the blocks, numbered in order: N.LANG (N.kind holds the kind of a shell block) -------------
awk -v dir="$work/blocks" '
  /^<!-- readme-test: .* -->$/ { kind = $0; sub(/^<!-- readme-test: /, "", kind); sub(/ -->$/, "", kind); next }
  /^```/ && !inside { inside = 1; n++; lang = substr($0, 4); if (lang == "") lang = "none"
                      file = sprintf("%s/%02d.%s", dir, n, lang); printf "" > file
                      if (kind != "") { print kind > sprintf("%s/%02d.kind", dir, n) } kind = ""; next }
  /^```$/ && inside { inside = 0; close(file); next }
  inside { print >> file; next }
  /^    / && previous == "" { print NR ": " $0 > (dir "/indented") }
  { kind = ""; previous = $0 }
' README.md
# No indented code blocks: each block is fenced and says what it is.
[ ! -s "$work/blocks/indented" ] || fail "README.md has indented code blocks: $(cat "$work/blocks/indented")"
rm -f "$work/blocks/indented"
blocks=$(cd "$work/blocks" && ls | grep -v '\.kind$' || true)
echo "README code blocks: $(wc -w <<<"$blocks")"
count() { grep -c "\.$1\$" <<<"$blocks" || true; }
[ "$(count c)" -eq 1 ] && [ "$(count python)" -eq 1 ] || fail "expected one C and one Python block"
cp "$work"/blocks/*.c "$work/host/app.c"
cp "$work"/blocks/*.python "$work/host/app.py"

# The C host compiles as strict C11 (no extensions, every warning an error).
# shellcheck disable=SC2046
cc -std=c11 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$root/include" -I"$root/build/include" "$work/host/app.c" \
  || fail "the README's C host is not strict C11"

run_block() {  # file, folder
  echo "-- $(basename "$1"): $(head -c 60 "$1" | head -1)"
  (cd "$2" && bash -euo pipefail "$1") >"$1.out" 2>&1 || { cat "$1.out"; fail "block $(basename "$1") exited non-zero"; }
}

for block in $blocks; do
  file=$work/blocks/$block
  kind=$(cat "$work/blocks/${block%.*}.kind" 2>/dev/null || true)
  case $block in
    *.c|*.python) continue ;;  # run by the shell blocks that build and run the hosts
    *.cmake)
      echo "-- $block: a host project against the install"
      mkdir -p "$work/cmake-host"
      { echo 'cmake_minimum_required(VERSION 3.25)'; echo 'project(ReadmeHost C)'
        echo 'add_executable(app app.c)'; cat "$file"; } >"$work/cmake-host/CMakeLists.txt"
      cp "$work/host/app.c" "$work/cmake-host/"
      [ -d "$HOME/quillon" ] || fail "the CMake block comes before the install"
      { cmake -S "$work/cmake-host" -B "$work/cmake-host/build" -G Ninja -DCMAKE_PREFIX_PATH="$HOME/quillon" &&
        cmake --build "$work/cmake-host/build"; } >"$file.out" 2>&1 || { cat "$file.out"; fail "the CMake block does not build"; }
      continue ;;
    *.sh) ;;
    *) fail "block $block: no check for this kind of block"; continue ;;
  esac
  bash -n "$file" || { fail "block $block is no valid shell"; continue; }
  case $kind in
    run) run_block "$file" "$root" ;;
    "run in the host's folder") run_block "$file" "$work/host" ;;
    configure)
      echo "-- $block: configured into scratch folders"
      while read -r line; do
        case $line in
          ""|"#"*) ;;
          "cmake --build "*) dir=${line#cmake --build }
            grep -q -- "-B $dir " "$file" || fail "block $block builds $dir, which it does not configure" ;;
          *"cmake -S . -B "*)
            case $line in *mingw*) bash scripts/deps.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix >/dev/null ;; esac
            scratch=$(sed 's/ -B \([A-Za-z0-9_-]*\)/ -B "$work\/\1"/' <<<"$line")
            (work=$work; eval "$scratch") >"$file.out" 2>&1 || { cat "$file.out"; fail "block $block: $line"; } ;;
          *) fail "block $block: '$line' is no configure line" ;;
        esac
      done <"$file" ;;
    test-command)
      while read -r line; do
        [ -n "$line" ] || continue
        command=${line%%#*}; command=${command%"${command##*[! ]}"}
        if [ "$command" = scripts/test.sh ]; then
          grep -q 'scripts/test.sh' .ci/run || fail "CI does not run scripts/test.sh"
        else
          grep -qE "^(bash )?$command\$" scripts/test.sh || fail "block $block: the test command does not run '$command'"
        fi
      done <"$file" ;;
    "") fail "block $block: a shell block without a <!-- readme-test: KIND --> line" ;;
    *) fail "block $block: unknown kind '$kind'" ;;
  esac
done

# What the hosts promise, against the simulated library.
outputs=$(cat "$work"/blocks/*.out 2>/dev/null | tr '\r' '\n')
for line in "Quillon 1.0.60.63 (built with 1.0.60.63)" "Product: Quillon Headset" "SetANC(2): OK, now 2" \
            "upgrade: 100 %, OK" "ANC: 2" "SetANC: error 12: Invalid parameter" "upgrade: 100 %" \
            "  matches row 8 (VA20805, DoDudurEreVoz20805)" "Active partition: 0x0"; do
  grep -qxF -- "$line" <<<"$outputs" || fail "no line '$line' in what the README's blocks printed"
done
grep -q '^quillon 1.0.60.63 on library 1.0.60.63$' <<<"$outputs" || fail "the Python host does not show the versions"

# --- scripts/deps.sh waits while another package manager holds its lock -------------------------
echo "-- scripts/deps.sh against a package manager that is busy twice"
mkdir -p "$work/fake"
cat >"$work/fake/apt-get" <<EOF
#!/usr/bin/env bash
n=\$(cat "$work/fake/calls" 2>/dev/null || echo 0); echo \$((n + 1)) >"$work/fake/calls"
if [ "\$n" -lt 2 ]; then echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1 (apt-get)" >&2; exit 100; fi
echo "apt-get \$*" >>"$work/fake/done"
EOF
chmod +x "$work/fake/apt-get"
rc=0; PATH=$work/fake:$PATH QUILLON_APT_POLL=0 bash scripts/deps.sh quillon-no-such-package >"$work/deps.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || { cat "$work/deps.out"; fail "deps.sh failed at once while the lock was held ($rc)"; }
grep -q 'install .*quillon-no-such-package' "$work/fake/done" 2>/dev/null || fail "deps.sh did not install after the lock was free"
grep -q 'waiting' "$work/deps.out" || fail "deps.sh does not say that it waits"

[ "$failed" -eq 0 ] && echo "readme: all checks passed"
exit "$failed"
