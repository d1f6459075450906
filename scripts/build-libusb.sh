#!/usr/bin/env bash
# Builds libusb-1.0 from Debian's source package, its patches applied, for another system, into PREFIX: the library, its
# header, a pkg-config file and libusb's licence text, PREFIX/share/doc/libusb-1.0/COPYING.
#   windows: Windows x86-64 with mingw-w64, PREFIX/bin/libusb-1.0.dll (stripped) and its import
#            library, for the tool and its zip;
#   s390x:   a big-endian Linux, for the tests there (Debian's s390x libusb does not always install
#            beside the machine's own libraries); without udev, which the tests do not need.
# The source comes through apt, from the same archive the machine already uses: its source entries
# are copied as deb-src entries into a private list, so no archive address is written down here.
# Built again when apt offers another version of libusb (a security update) than the one built,
# which PREFIX/.tarnwick-libusb records with the target and the recipe's own number (RECIPE, raised
# when the way it is built changes). The build happens in a fresh folder and replaces PREFIX only
# when it succeeded; a PREFIX that holds anything but such a build is left alone.
#   scripts/build-libusb.sh windows|s390x PREFIX
set -euo pipefail
target=$1
prefix=$(realpath -m "$2")
RECIPE=3
case $target in
  windows)
    host=x86_64-w64-mingw32
    # The same DLL from any folder at any time: no build time in its PE header (the linker leaves it
    # out; strip, in install-strip, writes SOURCE_DATE_EPOCH instead of the time).
    build=(CC=x86_64-w64-mingw32-gcc-posix LDFLAGS="-Wl,--no-insert-timestamp")
    ;;
  s390x)
    host=s390x-linux-gnu
    build=(CC=s390x-linux-gnu-gcc --disable-udev)
    ;;
  *) echo "usage: $0 windows|s390x PREFIX" >&2; exit 2 ;;
esac
marker="$prefix/.tarnwick-libusb"
if [[ -e "$prefix" && ! -f "$marker" && -n "$(ls -A "$prefix" 2>/dev/null || echo not-a-folder)" ]]; then
  echo "build-libusb: $prefix holds something other than a libusb build of this script's;" \
    "name an empty or new folder" >&2
  exit 1
fi
offered=$(apt-cache show --no-all-versions libusb-1.0-0-dev 2>/dev/null | sed -n 's/^Version: //p' | head -n 1 || true)
if [[ -f "$marker" && -f "$prefix/lib/pkgconfig/libusb-1.0.pc" && -f "$prefix/share/doc/libusb-1.0/COPYING" ]]; then
  built=$(cat "$marker")
  [[ "$built" == "$offered $target recipe $RECIPE" ]] && exit 0
  if [[ -z "$offered" ]]; then
    echo "build-libusb: apt offers no libusb-1.0 version (no package lists?); keeping $prefix ($built)"
    exit 0
  fi
fi

mkdir -p "$(dirname "$prefix")"
work=$(mktemp -d "$(dirname "$prefix")/.libusb-build.XXXXXX")  # beside PREFIX: moved into place by a rename
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/lists/partial" "$work/download"

# The machine's own apt sources, turned into source-package entries.
shopt -s nullglob
for file in /etc/apt/sources.list.d/*.sources; do
  sed 's/^Types:.*/Types: deb-src/' "$file" >"$work/sources/$(basename "$file")"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f "$file" ]] || continue
  sed -n 's/^deb \(.*\)/deb-src \1/p' "$file" >"$work/sources/$(basename "$file").list"
done
apt_private=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/sources"
             -o Dir::State::Lists="$work/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
             -o APT::Sandbox::User=root)
apt-get -qq "${apt_private[@]}" update
(cd "$work/download" && apt-get -qq "${apt_private[@]}" source --download-only libusb-1.0)

dsc=("$work"/download/libusb-1.0_*.dsc)
[[ ${#dsc[@]} -eq 1 ]] || { echo "no libusb-1.0 source package found" >&2; exit 1; }
version=$(sed -n 's/^Version: //p' "${dsc[0]}" | head -n 1)
# With Debian's patches applied, as in the version the marker records. apt has checked the files
# against the archive's signed index already: no keyring needed here.
dpkg-source --no-check -x "${dsc[0]}" "$work/source" >/dev/null
cd "$work/source"
# The same library from any folder at any time: no source path in it.
export SOURCE_DATE_EPOCH=0
./configure -q --host="$host" --prefix="$prefix" --enable-shared --disable-static \
  CFLAGS="-O2 -ffile-prefix-map=$PWD=." "${build[@]}" >/dev/null
make -s -j"$(nproc)" >/dev/null 2>&1 || make -j1  # quiet unless it fails
stage="$work/stage"
make -s install-strip DESTDIR="$stage" >/dev/null
install -D -m 0644 COPYING "$stage$prefix/share/doc/libusb-1.0/COPYING"
echo "$version $target recipe $RECIPE" >"$stage$prefix/.tarnwick-libusb"
rm -rf "$prefix"
mv "$stage$prefix" "$prefix"
echo "libusb $version for $target: $prefix"
