#!/usr/bin/env bash
# The unmodified tarnwick (BUILD_DIR: the release build, with camera-usbip beside it) against the
# emulated camera through a real Linux kernel's USB stack: Debian's current kernel in a QEMU guest,
# its vhci-hcd host controller, the camera attached over USB/IP on the guest's loopback. The guest
# runs the scenarios of scripts/kernel/init and hands back what they left through a virtio disk; the
# host checks it (CHECKER: the test build's kernel_results_test).
#   scripts/kernel-test.sh BUILD_DIR WORK_DIR CHECKER
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "$2")
checker=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
mkdir -p "$work"
started=$(date +%s.%N)
since() { awk -v now="$(date +%s.%N)" -v then="$1" 'BEGIN { printf "%.1f", now - then }'; }
mark() { printf 'kernel-test: %-52s at %6s s\n' "$1" "$(since "$started")"; }

# Debian's current kernel: its package's name carries the kernel ABI, which security updates change,
# so it is looked up now. Kept in WORK_DIR between runs.
name=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/.*Depends: \(linux-image-[0-9].*\)/\1/p' | head -n 1)
if [[ -z "$name" ]]; then
  apt-get update -qq
  name=$(apt-cache depends linux-image-amd64 | sed -n 's/.*Depends: \(linux-image-[0-9].*\)/\1/p' | head -n 1)
fi
kernel="$work/$name"
modules=(drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/usb/usbip/usbip-core
         drivers/usb/usbip/vhci-hcd drivers/virtio/virtio_ring drivers/virtio/virtio
         drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci
         drivers/block/virtio_blk)
if [[ ! -f "$kernel/vmlinux" ]]; then
  rm -rf "$kernel" && mkdir -p "$kernel/modules" "$kernel/unpacked"
  (cd "$work" && rm -f ./*.deb && apt-get download -q "$name" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  deb=$(ls "$work"/*.deb)
  patterns=('./boot/vmlinuz-*')
  for module in "${modules[@]}"; do patterns+=("./lib/modules/*/kernel/$module.ko*"); done
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel/unpacked" --wildcards "${patterns[@]}"
  for module in "${modules[@]}"; do
    file=$(ls "$kernel"/unpacked/lib/modules/*/kernel/"$module".ko*)
    case "$file" in
      *.xz) xz -dc "$file" >"$kernel/modules/$(basename "$module").ko" ;;
      *) cp "$file" "$kernel/modules/" ;;
    esac
  done
  # The kernel boots straight from its uncompressed ELF (PVH): seconds faster under TCG than letting
  # it unpack itself. The payload is the xz stream inside the bzImage.
  vmlinuz=$(ls "$kernel"/unpacked/boot/vmlinuz-*)
  offset=$(LC_ALL=C grep -abo -m 1 $'\xfd7zXZ' "$vmlinuz" | head -n 1 | cut -d: -f1)
  tail -c +$((offset + 1)) "$vmlinuz" >"$kernel/payload.xz"
  xz -dc --single-stream "$kernel/payload.xz" >"$kernel/vmlinux.partial"
  mv "$kernel/vmlinux.partial" "$kernel/vmlinux"
  rm -f "$kernel/payload.xz"
  rm -rf "$kernel/unpacked" "$deb"
  mark "kernel $name fetched"
else
  mark "kernel $name (cached)"
fi

# The initramfs: busybox, the modules, the tool and the camera with their shared libraries.
root="$work/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,results,modules}
cp /bin/busybox "$root/bin/"
for applet in $(/bin/busybox --list); do
  [[ $applet == busybox ]] || ln -s busybox "$root/bin/$applet"
done
cp "$build/tarnwick" "$build/camera-usbip" "$root/bin/"
cp "$kernel"/modules/*.ko "$root/modules/"
for library in $(ldd "$build/tarnwick" "$build/camera-usbip" | awk '/=> \// { print $3 } /^\t\// { print $1 }' | sort -u); do
  cp -L --parents "$library" "$root/"
done
cp "$here/kernel/init" "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initrd.gz")
mark "initramfs ($(du -k "$work/initrd.gz" | cut -f1) KiB)"

# The result disk, and the guest: TCG on one virtual CPU, always under a time limit.
rm -f "$work/result.img"
truncate -s 256M "$work/result.img"
boot=$(date +%s.%N)
timeout ${KERNEL_TEST_TIMEOUT:-600} qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -nographic -no-reboot -nodefaults \
  -serial stdio -display none -kernel "$kernel/vmlinux" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 ${KERNEL_TEST_APPEND:-quiet} panic=-1 oops=panic" \
  -drive file="$work/result.img",format=raw,if=virtio >"$work/console.log" 2>&1 || {
  status=$?
  cat "$work/console.log"
  echo "kernel-test: the guest did not finish (status $status)" >&2
  exit 1
}
grep -o 'guest: .*' "$work/console.log" || true
mark "guest booted, ran and powered off in $(since "$boot") s"

results="$work/results"
rm -rf "$results"
mkdir -p "$results"
tar -xf "$work/result.img" -C "$results"
if [[ ! -f "$results/kernel" ]]; then
  cat "$work/console.log"
  echo "kernel-test: the guest handed back no results" >&2
  exit 1
fi
echo "kernel-test: Debian's kernel $(cat "$results/kernel") ($name)"
"$checker" "$results"
mark "checked"
