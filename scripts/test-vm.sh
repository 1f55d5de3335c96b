#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The kernel test leg: boots Debian's kernel in QEMU (software emulation; KVM is used only when
# QUILLON_VM_KVM=1) with a small initramfs holding busybox, the HID and USB modules, the uhid
# headset, the backend test and the end-to-end headset suite, and runs them against the real
# hidraw driver (vm/README.md). Fails when the VM does not boot, does not finish in time, or any
# case fails or is skipped.
# Usage: scripts/test-vm.sh [build-dir]   (default build-vm)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build-vm}
start=$(date +%s)

scripts/deps.sh qemu-system-x86 busybox-static cpio linux-image-amd64

source scripts/vm-common.sh
vm_find_kernel

mkdir -p "$out"
cmake -S vm -B "$out" -G Ninja >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
# (glibc warns about name lookups in static programs; they do none.)
cmake --build "$out" -j4 >"$out/build.log" 2>&1 || { cat "$out/build.log"; echo "VM programs did not build"; exit 1; }

initramfs=$(mktemp -d)
trap 'rm -rf "$initramfs"' EXIT
mkdir -p "$initramfs"/{bin,lib/modules,proc,sys,dev,tmp,run}
cp /bin/busybox "$initramfs/bin/busybox"
for applet in sh mount mkdir insmod usleep cat echo grep ln uname sync poweroff kill mkfifo cut; do ln -s busybox "$initramfs/bin/$applet"; done
# The HID stack with uhid, and the USB host, dummy bus and HID gadget for the USB part.
vm_copy_modules "$initramfs/lib/modules" hid hid-generic uhid usb-common usbcore udc-core dummy_hcd configfs \
  libcomposite usb_f_hid usbhid usbip-core vhci-hcd
cp "$out/uhid_headset" "$out/vm_test" "$out/e2e_test" "$out/e2e_test_so" "$out/quillon" "$initramfs/bin/"
# libquillon.so and the C and C++ runtime for the suite that links it.
mkdir -p "$initramfs/lib/x86_64-linux-gnu"
cp -L "$out/libquillon.so" "$initramfs/lib/x86_64-linux-gnu/libquillon.so.1"  # by its SONAME
for lib in $(ldd "$out/e2e_test_so" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'); do
  case "$lib" in */libquillon.so*) continue ;; esac
  mkdir -p "$initramfs$(dirname "$lib")"
  cp -L "$lib" "$initramfs$lib"
done
install -m 0755 vm/init "$initramfs/init"
vm_pack "$initramfs" "$out/initramfs.gz"
log=$out/console.log
echo "== booting $version in QEMU ($accel)"
set +e
timeout 300 qemu-system-x86_64 -accel "$accel" -m 768M -smp 1 -nodefaults -display none -no-reboot \
  -serial stdio -kernel "$kernel" -initrd "$out/initramfs.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 rdinit=/init" </dev/null 2>&1 | tee "$log"
qemu=${PIPESTATUS[0]}
set -e
elapsed=$(( $(date +%s) - start ))

result=$(grep -a -o 'QUILLON-VM-RESULT: [0-9]*' "$log" | tail -n 1 | awk '{print $2}')
if [ -z "$result" ]; then
  echo "== VM test leg FAILED: the VM did not run the test (qemu exit $qemu) after ${elapsed}s"
  exit 1
fi
if [ "$result" != 0 ]; then
  echo "== VM test leg FAILED: test exit $result after ${elapsed}s"
  exit 1
fi
# The end-to-end suite must have run whole: every case started passed, none was skipped, and
# the cases that matter are among them.
started=$(grep -a -c '^\[ RUN      \] HeadsetE2e\.' "$log" || true)
passed=$(grep -a -c '^\[       OK \] HeadsetE2e\.' "$log" || true)
if [ "$started" = 0 ] || [ "$started" != "$passed" ] || grep -a -q '^\[  SKIPPED \]' "$log"; then
  echo "== VM test leg FAILED: e2e suite ran $started cases, $passed passed (skips count as failures)"
  exit 1
fi
# Three runs: on uhid and on USB/IP statically, and on USB/IP through libquillon.so; the cases
# that reach the device object run in the first two.
need_passes() {  # count, cases...
  local want=$1 case n; shift
  for case in "$@"; do
    n=$(grep -a -c "^\[       OK \] HeadsetE2e\.$case " "$log" || true)
    [ "$n" = "$want" ] || { echo "== VM test leg FAILED: e2e case $case passed $n of $want times"; exit 1; }
  done
}
need_passes 3 OpenFindsTheHeadsetAsDeviceType8 IdentityStringsAndVersions EveryAudioFeatureRoundTrips \
  FirmwareUpgradeOfABuiltImageReaches100Percent UnplugFailsTheNextCallsCleanly
need_passes 2 ReaderThreadReceivesTheSecondCollectionsReport ReaderThreadEndsWithTheUnplug \
  ReadOfTheSilentSecondCollectionTimesOut TwoHostThreadsKeepTheirOwnCompletions OpenHoldsOneRecordPerCollection
grep -a -q '^\[       OK \] DeviceChanges.AUhidDeviceAppearingAndGoingIsSeen' "$log" ||
  { echo "== VM test leg FAILED: the device-change case did not pass"; exit 1; }
grep -a -q 'calling init: .*libquillon.so' "$log" ||
  { echo "== VM test leg FAILED: the suite did not load libquillon.so"; exit 1; }
grep -a -q 'Device type (final): 0x8 (8)' "$log" && grep -a -q 'Device path: /dev/hidraw' "$log" ||
  { echo "== VM test leg FAILED: the log does not show the headset found as DeviceType 8 through hidraw"; exit 1; }
echo "== VM test leg passed in ${elapsed}s"
