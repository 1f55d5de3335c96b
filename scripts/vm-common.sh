# SPDX-License-Identifier: MIT
# Shared by the VM legs (test-vm.sh, test-wine-vm.sh); sourced, not run.

# The newest installed Debian kernel and its modules: sets kernel, version and modules.
vm_find_kernel() {
  kernel=$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
  [ -n "$kernel" ] || { echo "no kernel in /boot"; exit 1; }
  version=${kernel#/boot/vmlinuz-}
  modules=/lib/modules/$version
  [ -d "$modules" ] || { echo "no modules for $version"; exit 1; }
}

# Copies the named kernel modules, uncompressed, into the folder: vm_copy_modules DIR NAME...
vm_copy_modules() {
  local dir=$1 m f; shift
  for m in "$@"; do
    f=$(find "$modules" -name "$m.ko*" | head -n 1)
    [ -n "$f" ] || { echo "module $m missing in $modules"; exit 1; }
    case "$f" in
      *.ko.xz) xz -dc "$f" >"$dir/$m.ko" ;;
      *.ko.zst) zstd -dcq "$f" >"$dir/$m.ko" ;;
      *.ko.gz) gzip -dc "$f" >"$dir/$m.ko" ;;
      *) cp "$f" "$dir/$m.ko" ;;
    esac
  done
}

# Packs a root folder into an initramfs and sets accel (tcg, or kvm with QUILLON_VM_KVM=1 where
# /dev/kvm is writable): vm_pack ROOT IMAGE
vm_pack() {
  (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1) >"$2"
  accel=tcg
  if [ "${QUILLON_VM_KVM:-0}" = 1 ] && [ -w /dev/kvm ]; then accel=kvm; fi
}
