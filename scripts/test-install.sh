#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The package as a host developer sees it: installs a build into a temporary prefix, checks what
# the install holds, builds the C consumer of tests/install against it once with
# find_package(Quillon) and once with pkg-config, and runs both against the installed
# libquillon.so with libquillon_sim.so preloaded (a simulated headset: identity, ANC, an upgrade
# with progress to 100 %, a thousand open/close cycles without descriptor or memory growth); also
# the install components, the udev rule's place, the installed Python binding, the bash
# completion, the versions, and a host that exits without closeDevice. (The README's own code
# blocks: scripts/test-readme.sh.)
# Exits non-zero on any failure.
# Usage: scripts/test-install.sh [build-dir]   (default build; built here when needed)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
version=$(sed -n 's/^project(Quillon VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cmake --build "$build" -j "${JOBS:-3}" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

echo "== install into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
# Nothing may land outside the prefix (the udev rule follows it).
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" | grep -v "^$prefix/" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
for f in lib/libquillon.so lib/libquillon.so.1 "lib/libquillon.so.$version" lib/libquillon_sim.so \
         include/quillon/quillon.h include/quillon/quillon_version.h bin/quillon lib/cmake/Quillon/QuillonConfig.cmake \
         lib/cmake/Quillon/QuillonConfigVersion.cmake lib/pkgconfig/quillon.pc lib/udev/rules.d/70-quillon.rules \
         share/man/man1/quillon.1 share/bash-completion/completions/quillon; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
echo "== install components: each file in one of them, and a host's package without the simulated library"
all_files=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
declare -A component_of=()
for component in runtime development tools simulated python; do
  DESTDIR=$work/components/$component cmake --install "$build" --prefix /c --component "$component" >/dev/null 2>&1 \
    || fail "component $component does not install"
  while read -r f; do
    [ -n "$f" ] || continue
    [ -z "${component_of[$f]:-}" ] || fail "$f is in both $component and ${component_of[$f]}"
    component_of[$f]=$component
  done < <(cd "$work/components/$component/c" 2>/dev/null && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
done
while read -r f; do
  [ -n "${component_of[$f]:-}" ] || fail "$f is in no install component"
done <<<"$all_files"
expect_component() {  # component, files...
  local component=$1 f; shift
  for f in "$@"; do [ "${component_of[$f]:-none}" = "$component" ] || fail "$f is in ${component_of[$f]:-no component}, not $component"; done
}
expect_component runtime lib/libquillon.so.1 "lib/libquillon.so.$version" lib/udev/rules.d/70-quillon.rules
expect_component development lib/libquillon.so include/quillon/quillon.h include/quillon/quillon_version.h \
  lib/pkgconfig/quillon.pc lib/cmake/Quillon/QuillonConfig.cmake lib/cmake/Quillon/QuillonTargets.cmake
expect_component tools bin/quillon share/man/man1/quillon.1 share/bash-completion/completions/quillon
expect_component simulated lib/libquillon_sim.so lib/libquillon_sim.so.1 lib/cmake/Quillon/QuillonSimTargets.cmake
expect_component python lib/python3/site-packages/quillon/__init__.py lib/python3/site-packages/quillon/py.typed
# A host's build with the runtime and development components only: find_package finds Quillon::quillon.
split=$work/split
mkdir -p "$split"
cp -a "$work/components/runtime/c/." "$work/components/development/c/." "$split/"
cmake -S tests/install -B "$work/consumer-split" -G Ninja -DCMAKE_PREFIX_PATH="$split" >"$work/split.log" 2>&1 \
  || { cat "$work/split.log"; fail "find_package(Quillon) needs more than the runtime and development components"; }

echo "== the udev rule goes where udev reads it for the prefix"
for case in /usr:usr/lib/udev/rules.d /usr/local:etc/udev/rules.d /opt/quillon:opt/quillon/lib/udev/rules.d; do
  dest=$work/udev${case%%:*}
  DESTDIR=$dest cmake --install "$build" --prefix "${case%%:*}" --component runtime >/dev/null 2>&1 || fail "runtime install into ${case%%:*}"
  [ -f "$dest/${case#*:}/70-quillon.rules" ] || fail "prefix ${case%%:*}: the udev rule is not in /${case#*:}"
  [ "$(find "$dest" -name 70-quillon.rules | wc -l)" -eq 1 ] || fail "prefix ${case%%:*}: the udev rule is installed twice"
done

echo "== the Python binding from the install"
py_out=$(PYTHONPATH=$prefix/lib/python3/site-packages QUILLON_LIBRARY=$prefix/lib/libquillon_sim.so /usr/bin/python3 -c \
  'import quillon; d = quillon.open(); print(quillon.__version__, quillon.library_version(), d.product, quillon.__file__)') \
  || fail "the installed binding does not run"
[ "${py_out%% /*}" = "$version $version Quillon Headset" ] || fail "the installed binding says: $py_out"
grep -q "The Python binding is in $prefix/lib/python3/site-packages, which .* does not search: PYTHONPATH=" "$work/install.log" \
  || fail "the install does not say how to reach the binding in a prefix that Python does not search"

soname=$(readelf -d "$prefix/lib/libquillon.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libquillon.so.1 ] || fail "SONAME is '$soname', not libquillon.so.1"
bash scripts/check-exports.sh "$prefix/lib/libquillon_sim.so" || failed=1
# The simulator lives in the simulated library only (both carry their symbol tables).
sim_symbols() { nm -C "$1" 2>/dev/null | grep -c 'quillon::sim::Machine::' || true; }
[ "$(sim_symbols "$prefix/lib/libquillon_sim.so")" -gt 0 ] || fail "no simulator symbols found in libquillon_sim.so"
[ "$(sim_symbols "$prefix/lib/libquillon.so")" -eq 0 ] || fail "libquillon.so contains the simulator"

echo "== the manual page and the bash completion"
if command -v man >/dev/null; then
  MANWIDTH=100 man -l "$prefix/share/man/man1/quillon.1" 2>/dev/null | grep -q '^ *trace decode FILE$' \
    || fail "the manual page does not render the trace command"
fi
# complete WORD...: what the completion offers for the last word, one per line, in a folder
# holding "fw one.sfs" and "fw two.sfs".
mkdir -p "$work/completion/a folder"
touch "$work/completion/fw one.sfs" "$work/completion/fw two.sfs"
complete_words() {
  (cd "$work/completion" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _quillon
                                     printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$prefix/share/bash-completion/completions/quillon" "$@")
}
offered=$(complete_words quillon --sim get "") || fail "the bash completion does not load"
grep -qx voice-prompt <<<"$offered" || fail "the bash completion offers '$offered' after 'quillon --sim get'"
grep -q sfs <<<"$offered" && fail "the bash completion offers files after 'quillon get': $offered"
offered=$(complete_words quillon --sim-wait 5 get "")
grep -qx anc <<<"$offered" || fail "after --sim-wait 5 the completion does not see the command get: $offered"
offered=$(complete_words quillon upgrade "fw" | sort)
[ "$offered" = $'fw one.sfs\nfw two.sfs' ] || fail "file names with a blank are not kept whole: $offered"
offered=$(complete_words quillon sfs "")
grep -qx options <<<"$offered" && fail "the completion offers the placeholder 'options' after sfs"
grep -qx build <<<"$offered" || fail "the completion does not offer build after sfs: $offered"
offered=$(complete_words quillon tahiti build-sample "a")
[ "$offered" = "a folder" ] || fail "tahiti build-sample DIR: the completion offers '$offered', not the folder"

echo "== the header as C and as C++"
printf '#include <quillon/quillon.h>\nint main(void) { return (int)closeDevice(); }\n' >"$work/header.c"
cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$prefix/include" -c "$work/header.c" -o "$work/header_c.o" \
  || fail "quillon.h does not compile as C99"
c++ -std=c++11 -pedantic -Wall -Wextra -Werror -x c++ -I"$prefix/include" -c "$work/header.c" -o "$work/header_cc.o" \
  || fail "quillon.h does not compile as C++"
nm "$work/header_cc.o" | grep -q ' U closeDevice$' || fail "quillon.h does not declare the functions extern \"C\" for C++"

echo "== the C consumer, built with find_package(Quillon) and with pkg-config"
cmake -S tests/install -B "$work/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/consumer-cmake.log" 2>&1 && cmake --build "$work/consumer-cmake" >>"$work/consumer-cmake.log" 2>&1 \
  || { cat "$work/consumer-cmake.log"; fail "consumer (find_package) not built"; }
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion quillon)" = "$version" ] || fail "quillon.pc gives version $(pkg-config --modversion quillon)"
mkdir -p "$work/consumer-pkgconfig"
# shellcheck disable=SC2046  # the flags are meant to split
cc -std=c11 -Wall -Wextra -pedantic -Werror tests/install/consumer.c -o "$work/consumer-pkgconfig/consumer" \
  $(pkg-config --cflags --libs quillon) -Wl,-rpath,"$(pkg-config --variable=libdir quillon)" -pthread \
  || fail "consumer (pkg-config) not built"

"$prefix/bin/quillon" sfs build "$work/fw.sfs" headset version=0x30001 seed=5 >/dev/null || fail "image not built"
for kind in cmake pkgconfig; do
  exe=$work/consumer-$kind/consumer
  [ -x "$exe" ] || continue
  echo "-- consumer ($kind)"
  linked=$(ldd "$exe" | sed -n 's/^[[:space:]]*libquillon\.so\.1 => \([^ ]*\) .*/\1/p')
  [ -n "$linked" ] && [ "$(readlink -f "$linked")" = "$(readlink -f "$prefix/lib/libquillon.so.1")" ] \
    || fail "$kind: not linked against the installed library (${linked:-none})"
  # Without the simulated library the program runs against the real (absent) hardware.
  rc=0; out=$("$exe" "$work/fw.sfs") || rc=$?
  [ "$rc" -eq 3 ] && grep -q "openDevice: error 3" <<<"$out" || fail "$kind: without the simulated library: exit $rc, $out"
  state=$work/state-$kind
  rc=0
  # glibc's per-thread caches keep freed blocks, which its heap count takes for blocks in use, and
  # how many they keep depends on which thread freed what: off, the count is exact.
  GLIBC_TUNABLES=glibc.malloc.tcache_count=0 QUILLON_SIM_DIR=$state LD_PRELOAD=$prefix/lib/libquillon_sim.so \
    "$exe" "$work/fw.sfs" >"$work/$kind.out" 2>&1 || rc=$?
  grep -v '^progress:' "$work/$kind.out"
  echo "progress lines: $(grep -c '^progress:' "$work/$kind.out"), last: $(grep '^progress:' "$work/$kind.out" | tail -1)"
  [ "$rc" -eq 0 ] || fail "$kind: consumer exited $rc"
  # The headset's state was kept in QUILLON_SIM_DIR: the upgraded image is the active one.
  "$prefix/bin/quillon" --sim-dir "$state" flash info >"$work/$kind.flash" 2>&1 || fail "$kind: flash info failed"
  grep -q '^Version: 0x30001$' "$work/$kind.flash" || { cat "$work/$kind.flash"; fail "$kind: the image's version is not in the saved flash"; }
done

echo "== the versions: project(), quillon.pc, the header, QuillonGetVersion and quillon --version agree"
# shellcheck disable=SC2046
if cc -std=c11 -Wall -Wextra -pedantic -Werror tests/install/exit_host.c -o "$work/exit_host" \
     $(pkg-config --cflags --libs quillon) -Wl,-rpath,"$(pkg-config --variable=libdir quillon)"; then
  out=$("$work/exit_host")
  [ "$out" = "header $version $version"$'\n'"library $version" ] || fail "header and library versions: $out (project: $version)"
  out=$("$prefix/bin/quillon" --version)
  [ "$out" = "quillon $version"$'\n'"library $version" ] || fail "quillon --version says: $out (project: $version)"

  echo "== a C host that exits without closeDevice keeps its upgrade, and hears nothing after it has gone"
  rc=0
  QUILLON_SIM_DIR=$work/state-exit LD_PRELOAD=$prefix/lib/libquillon_sim.so "$work/exit_host" "$work/fw.sfs" \
    >"$work/exit.out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { cat "$work/exit.out"; fail "exit_host exited $rc (70: a log callback after the host had gone)"; }
  "$prefix/bin/quillon" --sim-dir "$work/state-exit" flash info 2>&1 | grep -q '^Version: 0x30001$' \
    || fail "the upgrade of a host that did not close is not in the saved state"
else
  fail "tests/install/exit_host.c does not compile"
fi

echo "== QUILLON_SIM chooses the profile"
exe=$work/consumer-cmake/consumer
if [ -x "$exe" ]; then
  rc=0; out=$(QUILLON_SIM=empty LD_PRELOAD=$prefix/lib/libquillon_sim.so "$exe" "$work/fw.sfs" 2>&1) || rc=$?
  [ "$rc" -eq 3 ] || fail "QUILLON_SIM=empty: exit $rc ($out)"
  rc=0; out=$(QUILLON_SIM=no-such LD_PRELOAD=$prefix/lib/libquillon_sim.so "$exe" "$work/fw.sfs" 2>&1) || rc=$?
  [ "$rc" -eq 3 ] && grep -q "cannot start the simulated profile 'no-such'" <<<"$out" \
    || fail "QUILLON_SIM=no-such: exit $rc ($out)"
fi

[ "$failed" -eq 0 ] && echo "install: all checks passed"
exit "$failed"
