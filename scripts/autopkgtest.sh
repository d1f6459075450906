#!/usr/bin/env bash
# The packages of PACKAGE_DIR (make package) installed and tested on a whole Debian system, as Debian
# tests its packages: autopkgtest runs debian/tests/control of the package's source tree in a QEMU
# guest booted from an image of this machine's Debian release (systemd, udev, logind), which apt fills
# with what the packages depend on. The image is built from Debian's archive, as this machine's apt
# sources name it, into WORK_DIR/image and kept there until the packages' or the tests' Depends
# change; remove the folder for a fresh one.
#   scripts/autopkgtest.sh WORK_DIR PACKAGE_DIR
set -euo pipefail
work=$(realpath -m "$1")
packages=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
version=$("$here/version.sh")
arch=$(dpkg --print-architecture)
[[ $arch == amd64 ]] || { echo "autopkgtest: the guest is an x86-64 machine; this one is $arch" >&2; exit 2; }
# autopkgtest splits its QEMU options on spaces.
[[ $work != *' '* ]] || { echo "autopkgtest: $work: a path with a space cannot be given to QEMU" >&2; exit 2; }
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
started=$(date +%s)
mark() { echo "autopkgtest: $1 ($(($(date +%s) - started)) s)"; }

# This machine's release, from Debian's archive as apt knows it here.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=$("$here/debian-sources.sh")

debs=()
for name in tarnwick tarnwick-camera-emulator; do
  deb=$packages/${name}_${version}_$arch.deb
  [[ -f $deb ]] || { echo "autopkgtest: no $deb: make package makes it" >&2; exit 1; }
  debs+=("$deb")
done
tree=$packages/tarnwick-$version
[[ -f $tree/debian/tests/control ]] || { echo "autopkgtest: no $tree/debian/tests/control" >&2; exit 1; }

# What the tests install: every Depends of debian/tests/control, and what the packages depend on.
test_depends=$(sed -n 's/^Depends: *//p' "$tree/debian/tests/control" | paste -sd, | sed 's/, */, /g')
subset_for=$(
  echo "$test_depends"
  for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package Pre-Depends Depends; done
)

image=$work/image
if [[ ! -f $image/disk.raw || "$(cat "$image/subset-for" 2>/dev/null)" != "$subset_for" ]]; then
  mark "building the guest image of Debian $codename in $image"
  new=$work/image.new
  "${as_root[@]}" rm -rf "$new"
  mkdir -p "$new"
  root=$new/root
  mapfile -t mirrors <<<"$sources"
  # apt-utils: autopkgtest installs it in the guest for the packages' own repository otherwise.
  # The initramfs holds only what mounts the disk: with all of the kernel's modules it took a
  # minute to make, twice (the kernel's set-up, then initramfs-tools' trigger), and five times the
  # unpacking at each TCG boot.
  "${as_root[@]}" mmdebstrap --mode=root --variant=minbase --quiet \
    --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d" &&
      echo MODULES=list >"$1/etc/initramfs-tools/conf.d/guest" &&
      printf "virtio_pci\nvirtio_blk\next4\n" >"$1/usr/share/initramfs-tools/modules.d/guest"' \
    --include=systemd-sysv,udev,libpam-systemd,dbus,linux-image-amd64,kmod,apt,ca-certificates,man-db,adduser,passwd,apt-utils \
    "$codename" "$root" "${mirrors[@]}"
  # Booted straight into its kernel from one ext4 disk, with a DHCP network (the virtio interface is
  # en* in a Debian 12 guest, eth0 in a Debian 13 one) and a serial login.
  "${as_root[@]}" sh -c "
    set -e
    printf '[Match]\nName=en* eth*\n\n[Network]\nDHCP=yes\n' >'$root/etc/systemd/network/20-wired.network'
    echo '/dev/vda / ext4 defaults 0 1' >'$root/etc/fstab'
    echo 'nameserver 10.0.2.3' >'$root/etc/resolv.conf'
    echo tarnwick-guest >'$root/etc/hostname'
    # No man-db index rebuilt after each install in the guest: man finds a page without it.
    rm -f '$root/var/lib/man-db/auto-update'
    chroot '$root' systemctl enable systemd-networkd serial-getty@ttyS0.service
    # The user that autopkgtest runs a test as when the test needs no root.
    chroot '$root' useradd --create-home --uid 1000 --shell /bin/bash user
  "
  # autopkgtest's own preparation: the root shell its QEMU back end talks to, apt's settings.
  "${as_root[@]}" env AUTOPKGTEST_APT_SOURCES="$sources" RELEASE="$codename" \
    /usr/share/autopkgtest/setup-commands/setup-testbed "$root" >"$new/setup-testbed.log" 2>&1 || {
    cat "$new/setup-testbed.log" >&2
    exit 1
  }
  # The guest's apt knows only the part of the archive that the tests can install: the packages that
  # satisfy the tests' Depends with these packages, downloaded here. With the whole archive's lists,
  # each of apt's runs in the guest (several a test) read them all again under TCG, a minute and a
  # half a test. A Depends missing from a package still fails its test: nothing here is installed.
  # The packages themselves come from autopkgtest's own repository in the guest.
  "${as_root[@]}" "$here/guest-archive.sh" "$root" "$test_depends" "${debs[@]}"
  "${as_root[@]}" sh -c "cp '$root'/boot/vmlinuz-* '$new/vmlinuz' && cp '$root'/boot/initrd.img-* '$new/initrd.img' &&
    chmod 644 '$new/vmlinuz' '$new/initrd.img'"
  truncate -s 3G "$new/disk.raw"
  "${as_root[@]}" mkfs.ext4 -q -F -d "$root" "$new/disk.raw"
  "${as_root[@]}" rm -rf "$root"
  "${as_root[@]}" chown -R "$(id -u):$(id -g)" "$new"
  echo "$subset_for" >"$new/subset-for"
  rm -rf "$image"
  mv "$new" "$image"
  mark "image built"
fi

# The image is used through an overlay: it stays as it was built. Never longer than an hour. The
# guest's CPU is the baseline one: given AVX2 (-cpu max), glibc's string functions take paths that
# TCG runs slowly.
results=$work/results
for attempt in 1 2; do
  rm -rf "$results"
  mark "testing $(basename "${debs[0]}") and $(basename "${debs[1]}") in the guest"
  status=0
  timeout 3600 autopkgtest --output-dir "$results" "${debs[@]}" "$tree/" -- \
    qemu --qemu-command="$here/qemu-tcg.sh" --boot=none --ram-size 2048 --cpus 1 --timeout-reboot 600 \
    --qemu-options="-cpu qemu64 -kernel $image/vmlinuz -initrd $image/initrd.img -append root=/dev/vda" \
    "$image/disk.raw" || status=$?
  mark "autopkgtest ended with status $status"
  # 16 is the testbed failing, not a test: autopkgtest gives the guest's shell 5 s to show its
  # prompt during set-up, which a TCG guest on a busy machine can miss. A failed test is 4.
  [[ $status -eq 16 && $attempt -eq 1 ]] || break
  mark "the testbed failed; once more"
done
if [[ -f $results/summary ]]; then
  echo "autopkgtest: $(grep -c ' PASS$' "$results/summary" || true) passed, $(grep -vc ' PASS$' "$results/summary" || true) failed"
fi
# 0: every test ran and passed; 2 would be a test skipped, which counts as a failure here.
exit $status
