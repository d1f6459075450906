#!/usr/bin/env bash
# Makes the apt archive of a guest's root folder ROOT (mmdebstrap's, apt's lists in it) the few
# packages that satisfy DEPENDS (a Depends field) with the packages DEB... besides the archive:
# downloaded here, natively, into ROOT/var/local/debian-subset, which becomes ROOT's only apt source.
# The DEBs themselves are left out. As root.
#   scripts/guest-archive.sh ROOT DEPENDS DEB...
set -euo pipefail
root=$1
depends=$2
shift 2
own=$root/tmp/guest-archive.own
subset=/var/local/debian-subset

# The guest's name server is QEMU's; the downloads here need this machine's.
cp "$root/etc/resolv.conf" "$root/etc/resolv.conf.guest"
trap 'mv "$root/etc/resolv.conf.guest" "$root/etc/resolv.conf"' EXIT
cat /etc/resolv.conf >"$root/etc/resolv.conf"

names=()
rm -rf "$own"
mkdir -m 755 "$own"
for deb in "$@"; do
  cp "$deb" "$own/"
  names+=("$(dpkg-deb -f "$deb" Package)")
done
chroot "$root" sh -ec 'cd "$1" && apt-ftparchive packages . >Packages' sh "${own#"$root"}"
echo "deb [trusted=yes] file:${own#"$root"} ./" >"$root/etc/apt/sources.list.d/guest-archive-own.list"
chroot "$root" apt-get update -qq
chroot "$root" apt-get satisfy --download-only --no-install-recommends -qq -y "$depends"
rm -r "$root/etc/apt/sources.list.d/guest-archive-own.list" "$own"

rm -rf "$root$subset"
mkdir -m 755 "$root$subset"
for deb in "$root"/var/cache/apt/archives/*.deb; do
  [[ -e $deb ]] || continue
  name=$(dpkg-deb -f "$deb" Package)
  [[ " ${names[*]} " == *" $name "* ]] || mv "$deb" "$root$subset/"
done
chroot "$root" sh -ec 'cd "$1" && apt-ftparchive packages . >Packages' sh "$subset"
echo "deb [trusted=yes] file:$subset ./" >"$root/etc/apt/sources.list"
rm -rf "$root"/var/lib/apt/lists/*
chroot "$root" apt-get update -qq
chroot "$root" apt-get clean
echo "guest-archive: $(ls "$root$subset" | grep -c '\.deb$' || true) packages in $subset"
