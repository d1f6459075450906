#!/usr/bin/env bash
# The unmodified tarnwick (BUILD_DIR: the release build, with tarnwick-usbip and tarnwick-gadget
# beside it) against the emulated camera through a real Linux kernel's USB stack: Debian's current
# kernel in a QEMU guest, the camera attached to vhci-hcd over USB/IP on the guest's loopback and
# served by tarnwick-gadget on dummy_hcd. The guest (its /init is init here) runs the scenarios of
# the list beside this script and hands back what they left through a virtio disk; the host checks
# it (CHECKER: the test build's check_kernel_results). ARCH arm64: the arm64 tool and camera
# (BUILD_DIR the cross build) in an emulated arm64 machine (QEMU's virt) with Debian's arm64 kernel,
# its busybox and the tool's arm64 libraries. With EMULATOR (the test build's tarnwick-emulator), a
# second boot has the camera lent by the emulator on this machine through usbredirect: on amd64
# behind QEMU's xHCI controller, as on a PC; on arm64 on the own USB port (dwc2) of QEMU's Raspberry
# Pi 3, where libusb splits each payload read into 16 KiB URBs.
#   tests/kernel/run.sh BUILD_DIR WORK_DIR CHECKER [ARCH [EMULATOR]]
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "$2")
checker=$(realpath "$3")
arch=${4:-amd64}
emulator=${5:+$(realpath "$5")}
here=$(dirname "$(realpath "$0")")
mkdir -p "$work"
started=$(date +%s.%N)
since() { awk -v now="$(date +%s.%N)" -v then="$1" 'BEGIN { printf "%.1f", now - then }'; }
mark() { printf 'kernel-test: %-52s at %6s s\n' "$1" "$(since "$started")"; }
fail() {
  echo "kernel-test: $1" >&2
  exit 1
}
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
# The program that unpacks what starts with the given magic bytes (hex), or nothing.
unpacker() {
  case "$1" in
    fd377a585a00*) echo "xz -dc --single-stream" ;;
    1f8b*) echo "gzip -dc" ;;
    28b52ffd*) echo "zstd -dcq" ;;
  esac
}
magic() { od -An -tx1 -j "${2:-0}" -N6 "$1" | tr -d ' \n'; }

# dummy_hcd (one controller, high speed) joins the gadget side to the host side; gadgetfs serves
# the camera there.
# the kernel's own USB/IP server, usbip-host, exports it to vhci-hcd as a reference for ours.
usb_modules=(drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/usb/usbip/usbip-core
             drivers/usb/usbip/vhci-hcd drivers/usb/gadget/udc/udc-core drivers/usb/gadget/udc/dummy_hcd
             drivers/usb/gadget/legacy/gadgetfs drivers/usb/usbip/usbip-host)
case $arch in
  amd64)
    meta=linux-image-amd64
    modules=("${usb_modules[@]}" drivers/usb/host/xhci-hcd drivers/usb/host/xhci-pci drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev
             drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci drivers/block/virtio_blk)
    machine=(qemu-system-x86_64 -accel tcg -m 1024 -smp 1)
    console=ttyS0
    disk=(-drive file="$work/result.img",format=raw,if=virtio)
    ;;
  arm64)
    meta=linux-image-arm64:arm64
    # The virt machine's disk on virtio-mmio: no PCI bus to bring up first. The virtio core is built in.
    # A Raspberry Pi 3's own USB port: dwc2, in this order after the USB core, and the Pi's watchdog,
    # through which poweroff ends QEMU.
    modules=("${usb_modules[@]}" drivers/virtio/virtio_mmio drivers/block/virtio_blk drivers/usb/roles/roles
             drivers/usb/phy/phy-generic drivers/usb/dwc2/dwc2 drivers/watchdog/bcm2835_wdt)
    machine=(qemu-system-aarch64 -M virt -cpu cortex-a57 -accel tcg -m 1024 -smp 1)
    console=ttyAMA0
    disk=(-drive file="$work/result.img",format=raw,if=none,id=results -device virtio-blk-device,drive=results)
    triplet=aarch64-linux-gnu
    device_tree=broadcom/bcm2837-rpi-3-b.dtb
    ;;
  *) fail "no guest for $arch (amd64, arm64)" ;;
esac

# Debian's current kernel: its package's name carries the kernel ABI, which security updates change,
# so it is looked up now. Kept in WORK_DIR between runs.
current_kernel() {
  apt-cache depends "$meta" 2>/dev/null | sed -n 's/.*Depends: \(linux-image-[0-9][^:]*\).*/\1/p' |
    head -n 1 || true
}
name=$(current_kernel)
if [[ -z "$name" ]]; then
  "${as_root[@]}" apt-get update -qq
  name=$(current_kernel)
  [[ -n "$name" ]] || fail "apt knows no $meta, even after apt-get update: no kernel to boot"
fi
kernel="$work/$name"
cached=true
for module in "${modules[@]}"; do [[ -f "$kernel/modules/$(basename "$module").ko" ]] || cached=false; done
[[ -z ${device_tree:-} || -f "$kernel/$(basename "$device_tree")" ]] || cached=false
if [[ ! -f "$kernel/vmlinux" || $cached == false ]]; then
  rm -rf "$kernel" "$work/download" && mkdir -p "$kernel/modules" "$kernel/unpacked" "$work/download"
  (cd "$work/download" && apt-get download -q "$name:$arch" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  deb=$(ls "$work"/download/*.deb)
  patterns=('./boot/vmlinuz-*')
  for module in "${modules[@]}"; do patterns+=("./lib/modules/*/kernel/$module.ko*"); done
  [[ -z ${device_tree:-} ]] || patterns+=("./usr/lib/linux-image-*/$device_tree")
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel/unpacked" --wildcards "${patterns[@]}"
  [[ -z ${device_tree:-} ]] || cp "$kernel"/unpacked/usr/lib/linux-image-*/"$device_tree" "$kernel/"
  for module in "${modules[@]}"; do
    file=$(ls "$kernel"/unpacked/lib/modules/*/kernel/"$module".ko*)
    target="$kernel/modules/$(basename "$module").ko"
    if [[ $file == *.ko ]]; then
      cp "$file" "$target"
    else
      unpack=$(unpacker "$(magic "$file")")
      [[ -n $unpack ]] || fail "$(basename "$file"): compressed in a way this script cannot unpack (it knows xz, gzip, zstd)"
      $unpack <"$file" >"$target"
    fi
  done
  vmlinuz=$(ls "$kernel"/unpacked/boot/vmlinuz-*)
  if [[ $arch == arm64 ]]; then
    # An Image, compressed or not, which QEMU boots as it is once unpacked.
    unpack=$(unpacker "$(magic "$vmlinuz")")
    ${unpack:-cat} <"$vmlinuz" >"$kernel/vmlinux"
  else
    # The kernel boots straight from its uncompressed ELF (PVH): seconds faster under TCG than letting
    # it unpack itself. The bzImage's setup header says where its compressed payload lies; the payload
    # ends with its unpacked size (4 bytes), which the unpackers must not see.
    setup_sectors=$(od -An -tu1 -j $((0x1f1)) -N1 "$vmlinuz" | tr -d ' ')
    payload_offset=$(od -An -tu4 -j $((0x248)) -N4 "$vmlinuz" | tr -d ' ')
    payload_length=$(od -An -tu4 -j $((0x24c)) -N4 "$vmlinuz" | tr -d ' ')
    start=$(((${setup_sectors:-0} == 0 ? 4 : setup_sectors) * 512 + 512 + payload_offset))
    unpack=$(unpacker "$(magic "$vmlinuz" "$start")")
    [[ -n $unpack ]] || fail "$(basename "$vmlinuz"): its kernel is compressed in a way this script cannot unpack (magic $(magic "$vmlinuz" "$start"); it knows xz, gzip, zstd)"
    dd if="$vmlinuz" iflag=skip_bytes,count_bytes skip="$start" count=$((payload_length - 4)) bs=1M status=none |
      $unpack >"$kernel/vmlinux.partial"
    mv "$kernel/vmlinux.partial" "$kernel/vmlinux"
  fi
  rm -rf "$kernel/unpacked" "$work/download"
  mark "kernel $name fetched"
else
  mark "kernel $name (cached)"
fi

# The initramfs: busybox, the modules, the tool and the camera with their shared libraries.
root="$work/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,results,modules}
if [[ $arch == amd64 ]]; then
  cp /bin/busybox "$root/bin/"
  for applet in $(/bin/busybox --list); do
    [[ $applet == busybox ]] || ln -s busybox "$root/bin/$applet"
  done
else
  # Debian's busybox for the guest, kept in WORK_DIR with the kernel.
  if [[ ! -f "$work/busybox" ]]; then
    rm -rf "$work/download" && mkdir -p "$work/download"
    (cd "$work/download" && apt-get download -q "busybox-static:$arch" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    dpkg-deb --fsys-tarfile "$work"/download/busybox-static_*.deb | tar -xO ./bin/busybox >"$work/busybox.partial"
    chmod 755 "$work/busybox.partial" && mv "$work/busybox.partial" "$work/busybox"
    rm -rf "$work/download"
  fi
  cp "$work/busybox" "$root/bin/"
  for applet in $(qemu-aarch64-static "$work/busybox" --list); do
    [[ $applet == busybox ]] || ln -s busybox "$root/bin/$applet"
  done
fi
programs=("$build/tarnwick" "$build/tarnwick-usbip" "$build/tarnwick-gadget")
cp "${programs[@]}" "$root/bin/"
for module in "${modules[@]}"; do
  cp "$kernel/modules/$(basename "$module").ko" "$root/modules/"
  echo "$(basename "$module")" >>"$root/modules/order"
done
if [[ $arch == amd64 ]]; then
  # Debian's usbip tools, which drive usbip-host, when this machine has them (the guest runs the
  # scenarios of the usbip_host bus only then).
  for tool in /usr/sbin/usbip /usr/sbin/usbipd; do
    [[ -x $tool ]] && programs+=("$tool") && mkdir -p "$root/usr/sbin" && cp "$tool" "$root/usr/sbin/"
  done
  [[ ! -x /usr/sbin/usbip ]] || { mkdir -p "$root/usr/share/misc" && : >"$root/usr/share/misc/usb.ids"; }
  for library in $(ldd "${programs[@]}" | awk '/=> \// { print $3 } /^\t\// { print $1 }' | sort -u); do
    cp -L --parents "$library" "$root/"
  done
else
  # No ldd for another CPU: the libraries each one needs, by name, from the target's library folders
  # (multiarch first, then the cross compiler's), into /lib, and the loader where the programs ask.
  folders=("/lib/$triplet" "/usr/lib/$triplet" "/usr/$triplet/lib")
  find_library() {
    for folder in "${folders[@]}"; do [[ -e $folder/$1 ]] && { echo "$folder/$1"; return; }; done
    fail "no $1 for $arch in ${folders[*]}"
  }
  mkdir -p "$root/lib"
  pending=("${programs[@]}")
  while ((${#pending[@]} > 0)); do
    file=${pending[0]}
    pending=("${pending[@]:1}")
    for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [[ -e "$root/lib/$needed" ]] && continue
      library=$(find_library "$needed")
      cp -L "$library" "$root/lib/$needed"
      pending+=("$library")
    done
  done
  loader=$(readelf -l "$build/tarnwick" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  mkdir -p "$root$(dirname "$loader")"
  cp -L "$(find_library "$(basename "$loader")")" "$root$loader"
fi
cp "$here/init" "$root/init"
cp "$here/scenarios" "$root/scenarios"
# The bus of the boot with the camera lent from this machine: QEMU's xHCI on a PC, a Raspberry Pi 3's
# dwc2 on arm64. Its scenarios, in order: each NAME with the emulated camera's options for it.
lent_bus=xhci
[[ $arch != arm64 ]] || lent_bus=dwc2
lent_scenarios=()
while read -r scenario_name buses options; do
  [[ $scenario_name == \#* || ,$buses, != *,$lent_bus,* ]] || lent_scenarios+=("$scenario_name $options")
done <"$here/scenarios"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initrd.gz")
mark "initramfs ($(du -k "$work/initrd.gz" | cut -f1) KiB)"

# run_guest LOG KERNEL_ARGUMENTS QEMU_ARGUMENTS...: the guest, TCG on one virtual CPU, always under
# a time limit; its console into LOG.
run_guest() {
  local log=$1 arguments=$2
  shift 2
  timeout "${KERNEL_TEST_TIMEOUT:-600}" "${machine[@]}" -nographic -no-reboot -nodefaults \
    -serial stdio -display none -kernel "$kernel/vmlinux" -initrd "$work/initrd.gz" \
    -append "console=$console ${KERNEL_TEST_APPEND:-quiet} panic=-1 oops=panic $arguments" "$@" >"$log" 2>&1
}

# The result disk, and the guest.
rm -f "$work/result.img"
truncate -s 256M "$work/result.img"
boot=$(date +%s.%N)
run_guest "$work/console.log" "" "${disk[@]}" || {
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

# The boot with the camera lent from here: QEMU listens for it on a loopback port; for each scenario,
# once the guest says it waits, the emulated camera with that scenario's faults is lent to it by
# usbredirect, and taken away (usbredirect stopped) once the guest has said the run's status. The
# camera's trace and dump, and usbredirect's status, join the guest's results. xHCI: a PC's
# controller, the results on a virtio disk. dwc2: QEMU's Raspberry Pi 3 on one CPU (its four are
# slower), the camera on the controller's one port, the results on the console.
if [[ -n $emulator ]]; then
  port=$((20000 + $$ % 20000))
  lent_log="$work/console-$lent_bus.log"
  camera=(-chardev socket,id=camera,host=127.0.0.1,port=$port,server=on,wait=off)
  if [[ $lent_bus == xhci ]]; then
    rm -f "$work/result-xhci.img"
    truncate -s 256M "$work/result-xhci.img"
    lent_guest=(-drive file="$work/result-xhci.img",format=raw,if=virtio -device qemu-xhci,id=xhci "${camera[@]}"
                -device usb-redir,chardev=camera,id=redirected,bus=xhci.0)
  else
    machine=(qemu-system-aarch64 -M raspi3b -m 1G -accel tcg,thread=single
             -dtb "$kernel/$(basename "$device_tree")")
    lent_guest=("${camera[@]}" -device usb-redir,chardev=camera,id=redirected,port=1)
  fi
  boot=$(date +%s.%N)
  run_guest "$lent_log" "tarnwick.bus=$lent_bus maxcpus=1" "${lent_guest[@]}" &
  guest=$!
  # guest_says TEXT: waits until the guest's console has TEXT; false if the guest ended first.
  guest_says() {
    until grep -qF "$1" "$lent_log"; do
      kill -0 "$guest" 2>/dev/null || return 1
      sleep 0.2
    done
  }
  host="$work/$lent_bus-host"
  rm -rf "$host"
  for scenario in "${lent_scenarios[@]}"; do
    read -r scenario_name options <<<"$scenario"
    out="$host/$scenario_name"
    mkdir -p "$out"
    guest_says "guest: $lent_bus $scenario_name: waiting for the camera" || break
    # shellcheck disable=SC2086  # the options are words
    "$emulator" --trace "$out/trace.txt" --dump "$out/dump" $options -- \
      usbredirect --device 833c:0001 --to "127.0.0.1:$port" >"$out/usbredirect.log" 2>&1 &
    lent=$!
    guest_says "guest: $lent_bus $scenario_name: exit status" || true
    kill -TERM "$lent" 2>/dev/null || true
    redirect_status=0
    wait "$lent" || redirect_status=$?
    echo "$redirect_status" >"$out/usbredirect-status"
  done
  guest_status=0
  wait "$guest" || guest_status=$?
  if [[ $guest_status -ne 0 ]]; then
    cat "$lent_log"
    echo "kernel-test: the $lent_bus guest did not finish (status $guest_status)" >&2
    exit 1
  fi
  tr -d '\r' <"$lent_log" | grep -o 'guest: .*' | grep -v '^guest: results' || true
  mark "$lent_bus guest booted, ran and powered off in $(since "$boot") s"
  if [[ $lent_bus == xhci ]]; then
    tar -xf "$work/result-xhci.img" -C "$results"
  else
    tr -d '\r' <"$lent_log" | sed -n '/^guest: results begin$/,/^guest: results end$/p' | sed '1d;$d' |
      base64 -d | tar -xz -C "$results" || fail "the $lent_bus guest's results did not come out whole"
  fi
  for out in "$host"/*; do cp -r "$out"/. "$results/${lent_bus}_$(basename "$out")/"; done
  touch "$results/$lent_bus-boot"
fi
if [[ ! -f "$results/kernel" ]]; then
  cat "$work/console.log"
  echo "kernel-test: the guest handed back no results" >&2
  exit 1
fi
echo "kernel-test: Debian's kernel $(cat "$results/kernel") ($name)"
status=0
"$checker" "$results" >"$work/checks.log" 2>&1 || status=$?
cat "$work/checks.log"
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$work/checks.log")
failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$work/checks.log")
echo "kernel-test: ${passed:-0} passed, ${failed:-0} failed"
[[ $status -eq 0 && -n $passed ]] || exit 1
mark "checked"
