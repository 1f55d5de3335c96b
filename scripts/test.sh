#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the whole test suite: the normal build, the same suite under AddressSanitizer +
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, the fuzz targets for a
# short while, the Windows build of the suite and of Quillon.dll under Wine, the Linux backend
# inside a QEMU virtual machine, and Quillon.dll under Wine's HID stack in such a machine against
# the simulated headset on USB. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
bash scripts/check-layers.sh

run_suite() {  # name, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUILLON_TESTS=ON "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

mkdir -p build
echo "== suite (RelWithDebInfo)"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BENCH=ON  # benchmarks built, not run
bash scripts/check-exports.sh build/libquillon.so
echo "== install, package and a C host against the simulated library"
JOBS=$jobs bash scripts/test-install.sh build
echo "== Python binding against the simulated library"
bash scripts/test-python.sh build
echo "== Debian packages: built, checked by lintian, installed, a C host and the binding run from them, removed"
bash scripts/test-debian.sh
echo "== suite (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=address -DQUILLON_CLI=OFF
echo "== threaded paths (ThreadSanitizer): the simulated machine, the transport, the headset's reader, the older families' reader, the Linux device-change watch and the tool's worker threads"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=thread -DQUILLON_CLI=ON \
  >build-tsan.configure.log 2>&1 || { cat build-tsan.configure.log; exit 1; }
cmake --build build-tsan -j "$jobs" --target test_sim test_hid test_cape test_chips test_linux test_cli
TSAN_OPTIONS=halt_on_error=1 build-tsan/test_sim
TSAN_OPTIONS=halt_on_error=1 build-tsan/test_hid
TSAN_OPTIONS=halt_on_error=1 build-tsan/test_cape
TSAN_OPTIONS=halt_on_error=1 build-tsan/test_linux
TSAN_OPTIONS=halt_on_error=1 build-tsan/test_cli
# The power-cut sweep runs on one thread and takes long under the sanitizer.
TSAN_OPTIONS=halt_on_error=1 build-tsan/test_chips --gtest_filter=-Flows.PowerCutAtEveryEepromWriteOfAPatch
echo "== fuzz targets (libFuzzer + ASan + UBSan), 20 s each"
bash scripts/fuzz.sh 20 build-fuzz
echo "== Windows leg (mingw-w64 cross build under Wine)"
bash scripts/test-windows.sh build-win
echo "== the README's code blocks, as a newcomer follows them"
bash scripts/test-readme.sh
echo "== Linux kernel leg (hidraw backend against uhid and USB devices in QEMU)"
bash scripts/test-vm.sh build-vm
echo "== Wine device leg (Quillon.dll and the end-to-end suite under Wine's HID stack in QEMU)"
bash scripts/test-wine-vm.sh build-win build-vm build-wine-vm
echo "== all suites passed"
