#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows leg: cross-builds Quillon.dll and every test program for 64-bit Windows with
# mingw-w64 and runs them under Wine, headless, in a fresh Wine prefix inside the build directory.
#   - checks the DLL (a Release build, the one shipped): exactly the QUILLON_API functions of
#     include/quillon/quillon.h exported by name, only system DLLs imported, no debug sections
#     and no symbol table, in the build and as installed;
#   - checks Quillon_sim.dll the same way, and that only it holds the simulator;
#   - runs every test executable (the portable suite against the simulated machine and the
#     Win32 backend tests of tests/win32), then tests/host, which loads the DLL with LoadLibrary;
#   - installs the build, builds the C consumer of tests/install against it and runs it with
#     Quillon_sim.dll copied beside it as Quillon.dll.
# Installs mingw-w64 and Wine with apt-get when they are missing. Exits non-zero on any failure,
# and also when the Win32 backend tests or the host program did not run.
# Usage: scripts/test-windows.sh [build-dir]   (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-win}
case $build in /*) ;; *) build=$root/$build ;; esac
if [ "${CI:-}" = true ]; then jobs=$(nproc); else jobs=4; fi
started=$(date +%s)

# --- tools ----------------------------------------------------------------------------------------
scripts/deps.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  binutils-mingw-w64-x86-64 wine64
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "wine64 not found"; exit 1; }
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
objdump=x86_64-w64-mingw32-objdump
toolchain=$root/cmake/mingw-w64-x86_64.cmake
installed=$(date +%s)
mkdir -p "$build"

# --- GoogleTest for Windows, from Debian's sources, once per build directory --------------------
gtest_prefix=$build/googletest
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "== GoogleTest for Windows"
  cmake -S /usr/src/googletest -B "$build/googletest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest_prefix" \
    >"$build/googletest.log" 2>&1 || { cat "$build/googletest.log"; exit 1; }
  cmake --build "$build/googletest-build" -j "$jobs" --target install >>"$build/googletest.log" 2>&1 \
    || { cat "$build/googletest.log"; exit 1; }
fi

# --- the cross build ----------------------------------------------------------------------------------
echo "== build (x86_64-w64-mingw32)"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=ON \
  -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
built=$(date +%s)

failed=0
passed=0

# --- the DLL's export and import tables -------------------------------------------------------
check_dll() {  # file name in the build directory
  local dll=$build/$1 table ok=0
  bash scripts/check-exports.sh "$dll" "$objdump" || ok=1
  [ -f "$dll" ] || return 1
  table=$("$objdump" -p "$dll")
  # Only system DLLs: no compiler runtime (libstdc++, libgcc, libwinpthread) to ship beside it.
  local dlls bad
  dlls=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: //p')
  echo "imports: $(tr '\n' ' ' <<<"$dlls")"
  bad=$(grep -viE '^(kernel32|advapi32|setupapi|hid|ole32|oleaut32|user32|version|msvcrt|ucrtbase|ntdll|api-ms-win-[a-z0-9-]+)\.dll$' <<<"$dlls" || true)
  [ -z "$bad" ] || { echo "FAIL: non-system DLLs imported: $(tr '\n' ' ' <<<"$bad")"; ok=1; }
  check_shipped "$dll" || ok=1
  # It imports calls of Vista and later (CancelIoEx, GetTickCount64): an older loader must refuse
  # it by its headers' subsystem version, not fail on a missing import.
  local subsystem
  subsystem=$(printf '%s\n' "$table" | awk '/^MajorSubsystemVersion/ {major=$2} /^MinorSubsystemVersion/ {minor=$2} END {print major "." minor}')
  echo "subsystem version: $subsystem"
  [ "$subsystem" = 6.0 ] || { echo "FAIL: subsystem version $subsystem, not 6.0"; ok=1; }
  return $ok
}

# A shipped DLL is a Release build: no debug sections and no symbol table.
check_shipped() {  # path
  local sections symbols
  sections=$("$objdump" -h "$1" | awk '$2 ~ /^\.debug/ {print $2}' | tr '\n' ' ')
  symbols=$("$objdump" -f "$1" | sed -n 's/.*HAS_SYMS.*/yes/p')
  echo "$(basename "$1"): $(stat -c %s "$1") bytes${sections:+, debug sections: $sections}"
  [ -z "$sections" ] || { echo "FAIL: $1 carries debug sections"; return 1; }
  [ -z "$symbols" ] || { echo "FAIL: $1 carries a symbol table"; return 1; }
}
for dll in Quillon.dll Quillon_sim.dll; do
  echo "== $dll"
  if check_dll "$dll"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
# The simulator lives in Quillon_sim.dll only: its texts (the variable that names the state
# folder, a profile name) are there and not in Quillon.dll.
sim_texts() { strings -a "$1" | grep -cE '^(QUILLON_SIM_DIR|headset-i2c)$' || true; }
if [ "$(sim_texts "$build/Quillon_sim.dll")" -eq 2 ] && [ "$(sim_texts "$build/Quillon.dll")" -eq 0 ]; then
  passed=$((passed + 1))
else
  echo "FAIL: the simulator is not in Quillon_sim.dll alone"
  failed=$((failed + 1))
fi

# --- Wine ----------------------------------------------------------------------------------------------
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers (they would want the network), no display.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
"$wineserver" -k >/dev/null 2>&1 || true  # a server left on this prefix by an earlier run
rm -rf "$WINEPREFIX"
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
echo "== wine prefix"
"$wine" wineboot --init >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log"; exit 1; }
"$wineserver" -w
# One server for every program that follows (the trap ends it): a server that exits when its
# last client has gone can refuse the next program as it goes ("recvmsg: Connection reset by
# peer"), which a loaded machine hit between two test programs.
"$wineserver" -p

# Runs one GoogleTest program; adds its counts to the totals. A program that skips tests counts
# as failed when it is the backend's own.
ran_win32=0
run_gtest() {
  local exe=$1 name log p f s rc=0
  name=$(basename "$exe" .exe)
  log=$build/$name.wine.log
  (cd "$build" && "$wine" "$exe" --gtest_color=no) >"$log" 2>&1 || rc=$?
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -1)
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -1)
  s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' "$log" | tail -1)
  p=${p:-0} f=${f:-0} s=${s:-0}
  echo "$name: $p passed, $f failed, $s skipped (exit $rc)"
  if [ "$rc" -ne 0 ] || [ "$f" -ne 0 ] || { [ "$p" -eq 0 ] && [ "$s" -eq 0 ]; }; then
    grep -E '^\[  FAILED  \]|Failure|error:' "$log" | head -40 || true
    [ "$f" -gt 0 ] || f=1
  fi
  if [ "$name" = test_win32 ]; then
    [ "$s" -eq 0 ] || { echo "FAIL: Win32 backend tests were skipped"; f=$((f + s)); }
    [ "$p" -gt 0 ] && ran_win32=1
  fi
  passed=$((passed + p))
  failed=$((failed + f))
}

echo "== tests under wine"
shopt -s nullglob
for exe in "$build"/test_*.exe; do run_gtest "$exe"; done
if [ "$ran_win32" -ne 1 ]; then
  echo "FAIL: the Win32 backend tests (test_win32.exe) did not run"
  failed=$((failed + 1))
fi

echo "== host program (LoadLibrary)"
if [ -f "$build/quillon_host.exe" ]; then
  rc=0
  (cd "$build" && "$wine" quillon_host.exe) >"$build/quillon_host.wine.log" 2>&1 || rc=$?
  grep -E '^(FAIL|skip|not exported|host:)' "$build/quillon_host.wine.log" || true
  hp=$(sed -n 's/^host: \([0-9]*\) passed, \([0-9]*\) failed.*/\1/p' "$build/quillon_host.wine.log")
  hf=$(sed -n 's/^host: \([0-9]*\) passed, \([0-9]*\) failed.*/\2/p' "$build/quillon_host.wine.log")
  passed=$((passed + ${hp:-0}))
  if [ -z "$hp" ] || [ "$rc" -ne 0 ]; then
    echo "FAIL: host program exited $rc"
    tail -20 "$build/quillon_host.wine.log"
    failed=$((failed + ${hf:-0}))
    [ "${hf:-0}" -gt 0 ] || failed=$((failed + 1))
  fi
else
  echo "FAIL: quillon_host.exe was not built"
  failed=$((failed + 1))
fi

# --- a C host built against the installed package, run against Quillon_sim.dll ------------------
# The same program as on Linux; the simulated DLL goes beside it under the production DLL's name.
echo "== C consumer (find_package) against Quillon_sim.dll copied as Quillon.dll"
consumer_ok=0
prefix=$build/install
run=$build/consumer-run
rm -rf "$prefix" "$run" "$build/consumer"
if cmake --install "$build" --prefix "$prefix" >"$build/install.log" 2>&1 &&
   cmake -S tests/install -B "$build/consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
     -DQuillon_DIR="$prefix/lib/cmake/Quillon" >"$build/consumer.log" 2>&1 &&
   cmake --build "$build/consumer" >>"$build/consumer.log" 2>&1; then
  mkdir -p "$run"
  cp "$build/consumer/consumer.exe" "$prefix/bin/quillon.exe" "$run/"
  cp "$prefix/bin/Quillon.dll" "$run/Quillon.dll"
  rc=0; (cd "$run" && "$wine" quillon.exe sfs build fw.sfs headset version=0x30001 seed=5) >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || echo "FAIL: quillon.exe sfs build exited $rc"
  check_shipped "$prefix/bin/Quillon.dll" || rc=1  # the installed DLL is the shipped one
  # The production DLL on a machine without the headset.
  prc=0; (cd "$run" && "$wine" consumer.exe fw.sfs) >"$build/consumer-production.log" 2>&1 || prc=$?
  [ "$prc" -eq 3 ] || { echo "FAIL: consumer with Quillon.dll exited $prc, not 3"; rc=1; }
  cp "$prefix/bin/Quillon_sim.dll" "$run/Quillon.dll"
  src=0; (cd "$run" && QUILLON_SIM_DIR=state "$wine" consumer.exe fw.sfs) >"$build/consumer.wine.log" 2>&1 || src=$?
  grep -v '^progress:' "$build/consumer.wine.log" || true
  [ "$src" -eq 0 ] || { echo "FAIL: consumer with Quillon_sim.dll exited $src"; rc=1; }
  # The headset's state was kept in QUILLON_SIM_DIR: the upgraded image is the active one.
  (cd "$run" && "$wine" quillon.exe --sim-dir state flash info) 2>&1 | tr -d '\r' | grep -q '^Version: 0x30001$' \
    || { echo "FAIL: the upgraded image is not in the saved flash"; rc=1; }
  [ "$rc" -eq 0 ] && consumer_ok=1
else
  cat "$build/install.log" "$build/consumer.log" 2>/dev/null | tail -30
  echo "FAIL: install or consumer build"
fi
if [ "$consumer_ok" -eq 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

finished=$(date +%s)
echo "windows leg: $((finished - started)) s ($((installed - started)) s tools, $((built - installed)) s build, $((finished - built)) s checks and tests)"
echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
