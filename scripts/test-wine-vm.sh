#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Wine device leg (see vm/README.md): the Windows build of quillon.exe and of the end-to-end
# headset suite under wine64 in a QEMU VM with Debian's kernel, against the headset profile's CAPE
# firmware model as a USB device on the USB/IP virtual host controller, through Wine's own HID
# stack. Fails when the VM does not boot or finish in time, the headset is not listed as
# type 8, or an applicable case is skipped or fails twice (a failed case runs once more).
# Usage: scripts/test-wine-vm.sh [windows-build-dir [vm-build-dir [out-dir]]]
#        (defaults build-win, build-vm, build-wine-vm)
#        QUILLON_WINE_REPEAT=N runs the suite N times in the one boot (to measure how steady it is);
#        QUILLON_WINE_CASES=PATTERN runs only those cases (a gtest filter; default HeadsetE2e.*).
set -euo pipefail
cd "$(dirname "$0")/.."
win=${1:-build-win}
vmout=${2:-build-vm}
out=${3:-build-wine-vm}
start=$(date +%s)

scripts/deps.sh qemu-system-x86 busybox-static cpio linux-image-amd64 wine64

source scripts/vm-common.sh
vm_find_kernel

# The Windows programs (the Windows leg builds and configures them) and the headset's device program.
mkdir -p "$out"
if [ -f "$win/build.ninja" ]; then
  cmake --build "$win" -j4 --target test_e2e quillon_cli >"$out/win-build.log" 2>&1 || { cat "$out/win-build.log"; exit 1; }
else
  bash scripts/test-windows.sh "$win"
fi
mkdir -p "$vmout" "$out"
cmake -S vm -B "$vmout" -G Ninja >"$out/vm-configure.log" 2>&1 || { cat "$out/vm-configure.log"; exit 1; }
cmake --build "$vmout" -j4 --target uhid_headset >"$out/vm-build.log" 2>&1 || { cat "$out/vm-build.log"; exit 1; }
built=$(date +%s)

# Cases that cannot pass under Wine, with the reason (vm/README.md):
#  IdentityStringsAndVersions: Wine 8's hidraw bus answers the manufacturer string with "hidraw"
#    and the product string with the kernel's device name, not with the USB string descriptors.
#  Reader*, ReadOfTheSilentSecondCollectionTimesOut: Wine 8 presents the device's two top-level
#    collections as one HID device with the longest report length, so there is no second
#    collection and every report arrives padded (OpenHoldsOneRecordPerCollection checks that one).
#  Unplug*: without udevd Wine never hears that the device went away.
not_applicable='HeadsetE2e.IdentityStringsAndVersions:HeadsetE2e.Reader*:HeadsetE2e.ReadOfTheSilentSecondCollectionTimesOut:HeadsetE2e.Unplug*'

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{busybox,mods,proc,sys,dev,tmp,usr,etc,run,win}
cp /bin/busybox "$root/busybox/busybox"
for applet in sh mount mkdir insmod usleep cat echo ln rm cut poweroff mkfifo sync pidof; do ln -s busybox "$root/busybox/$applet"; done
# Merged /usr: the loader and libraries come from the shared /usr.
for d in bin sbin lib lib64; do ln -s usr/$d "$root/$d"; done
vm_copy_modules "$root/mods" virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci \
  netfs fscache 9pnet 9pnet_virtio 9p hid hid-generic usb-common usbcore usbhid usbip-core vhci-hcd
cp "$vmout/uhid_headset" "$root/"
cp "$win/quillon.exe" "$win/test_e2e.exe" "$root/win/"
echo "${QUILLON_WINE_CASES:-HeadsetE2e.*}:-$not_applicable" >"$root/win/e2e-filter"
echo "${QUILLON_WINE_REPEAT:-1}" >"$root/win/e2e-repeat"
install -m 0755 vm/wine-init "$root/init"
vm_pack "$root" "$out/initramfs.gz"
log=$out/console.log
echo "== booting $version in QEMU ($accel) with Wine"
set +e
# Under TCG with SMAP on, Wine's first start hit kernel oopses: SMAP stays off.
timeout 600 qemu-system-x86_64 -accel "$accel" -cpu max,-smap -m 2048M -smp 2 -nodefaults -display none -no-reboot \
  -serial stdio -kernel "$kernel" -initrd "$out/initramfs.gz" \
  -virtfs local,path=/usr,mount_tag=usr,security_model=none,readonly=on \
  -virtfs local,path=/etc,mount_tag=etc,security_model=none,readonly=on \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 rdinit=/init" </dev/null >"$log" 2>&1
qemu=$?
set -e
grep -a 'QUILLON-WINE\|^type\|^\(again: \)\?\[ *\(RUN\|OK\|FAILED\|SKIPPED\|PASSED\) *\]' "$log" || true
elapsed=$(( $(date +%s) - start )); vmtime=$(( $(date +%s) - built ))

result=$(grep -a -o 'QUILLON-WINE-RESULT: [0-9]*' "$log" | tail -n 1 | awk '{print $2}')
[ -n "$result" ] || { echo "== Wine device leg FAILED: the VM did not run the suite (qemu exit $qemu) after ${elapsed}s"; exit 1; }
grep -a -q '^type 8 .*1209:0001' "$log" ||
  { echo "== Wine device leg FAILED: quillon list did not find the headset as type 8"; exit 1; }
count() { grep -a -c "$1" "$log" || true; }
started=$(count '^\[ RUN      \] HeadsetE2e\.')
passed=$(count '^\[       OK \] HeadsetE2e\.')
# A case that failed ran once more (vm/wine-init); it counts as passed only if it passed then.
again=$(grep -a -o '^QUILLON-WINE: second run of .*' "$log" | sed 's/.* of //; s/:$//' | tr ':' ' ' || true)
failed_first=$(echo $again | wc -w)
passed_again=$(count '^again: \[       OK \] HeadsetE2e\.')
if [ "$result" != 0 ] || [ "$started" = 0 ] || [ "$passed_again" -lt "$failed_first" ] ||
   grep -a -q '^\(again: \)\?\[  SKIPPED \]' "$log"; then
  echo "== Wine device leg FAILED: e2e exit $result, $started cases ran, $passed passed," \
       "$passed_again of the $failed_first failed ones passed a second run (skips count as failures)"
  exit 1
fi
echo "== Wine device leg passed: $started cases in ${elapsed}s (VM ${vmtime}s)${again:+; passed only on a second run: $again}"
echo "   not applicable under Wine: $not_applicable"
