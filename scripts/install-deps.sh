#!/usr/bin/env bash
# Installs the Debian packages a make target needs, only when something is missing: first the source
# tree's Build-Depends from debian/control (through apt-get build-dep; the <!nocheck> ones only for
# what runs tests), then what no field of debian/control can say, listed below: the cross compilers,
# mingw-w64 and wine, QEMU and the guests' pieces, the checkers and the benchmarks' peers. Runs
# apt-get as root, or through sudo for a normal user.
#   scripts/install-deps.sh build|test|demo|clang|windows|fuzz|bench|package|reproducible|format|kernel|cross|autopkgtest|chroot|loaded [ARCH]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-build}
arch=${2:-$(dpkg --print-architecture)}
own=$(dpkg --print-architecture)
case $arch in
  "$own") triplet= ;;
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  s390x) triplet=s390x-linux-gnu ;;
  *) echo "$0: no cross build for $arch (arm64, armhf, s390x)" >&2; exit 2 ;;
esac

# Tests built for ARCH and run under qemu-user: the cross compiler, GoogleTest's source, and libusb
# through multiarch for the ARM boards, built from Debian's source package for s390x.
cross=("g++-$triplet" qemu-user-static googletest)
if [[ $arch == s390x ]]; then cross+=(bzip2 dpkg-dev); else cross+=("libusb-1.0-0-dev:$arch"); fi
windows=(bzip2 dpkg-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64)
# lintian and hardening-check (devscripts) on the packages, blhc on their build's log.
checks=(lintian devscripts blhc)
# usbip: the kernel's own USB/IP server's tools, for the x86-64 guest.
kernel_guest=(qemu-system-x86 busybox-static cpio xz-utils usbredirect)
[[ $arch != arm64 ]] || kernel_guest+=(qemu-system-arm)
[[ $arch != amd64 ]] || kernel_guest+=(usbip)
# qemu-img (qemu-utils), which autopkgtest's QEMU back end runs for its overlay, is only a
# recommendation of QEMU's.
autopkgtest=(autopkgtest mmdebstrap qemu-system-x86 qemu-utils e2fsprogs)

# The build dependencies are read with these profiles (none: all of them), unless build_deps=false.
build_deps=true
profiles=""
list=()
case $what in
  build) profiles=nocheck ;;
  # The test preset's compiles go through ccache.
  test) list=(ccache) ;;
  demo) ;;
  package | autopkgtest)
    list=("${checks[@]}")
    # For another architecture: no tests and no emulated camera (debian/rules), its cross-building
    # toolchain, and its libstdc++6, whose package dpkg-shlibdeps reads the dependency from.
    if [[ -n $triplet ]]; then
      profiles=nocheck,pkg.tarnwick.noemulator
      list+=("crossbuild-essential-$arch" "libstdc++6:$arch")
    else
      list+=(piuparts mmdebstrap)  # package-check installs the machine's own packages in a chroot
    fi
    [[ $what != autopkgtest ]] || list+=("${autopkgtest[@]}")
    ;;
  reproducible) list=("${checks[@]}" "${windows[@]}" diffoscope-minimal reprotest disorderfs faketime) ;;
  windows) profiles=nocheck list=("${windows[@]}") ;;
  fuzz) profiles=nocheck list=(clang libclang-rt-dev) ;;
  # Debian's Clang, and the newest clang-tidy of Debian 13, whose include cleaner can leave unused
  # includes alone (19's cannot).
  clang) list=(clang clang-tidy-22 ccache) ;;
  chroot) build_deps=false list=(mmdebstrap) ;;
  # The whole runs go through tarnwick-emulator, which needs umockdev's preload library (<!nocheck>).
  bench) list=(libbenchmark-dev libopencv-imgproc-dev libopencv-imgcodecs-dev time) ;;
  format) build_deps=false list=(clang-format) ;;
  loaded) build_deps=false list=(stress-ng) ;;  # the targets it runs install their own
  kernel)
    list=("${kernel_guest[@]}")
    [[ -z $triplet ]] || list+=("${cross[@]}")
    ;;
  cross)
    [[ -n $triplet ]] || { echo "$0: cross: ARCH is arm64, armhf or s390x" >&2; exit 2; }
    profiles=nocheck list=("${cross[@]}")
    ;;
  *) echo "usage: $0 build|test|demo|clang|windows|fuzz|bench|package|reproducible|format|kernel|cross|autopkgtest|chroot|loaded [ARCH]" >&2
    exit 2 ;;
esac
# Only a package is built for another architecture; everything else builds on this machine's own.
build_arch=$own
[[ $what != package || -z $triplet ]] || build_arch=$arch

# A name without an architecture means this machine's own (or one for all architectures), even when
# another architecture's package of that name is installed too.
missing=()
for package in "${list[@]}"; do
  if [[ $package == *:* ]]; then
    installed=$(dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -x 'install ok installed' || true)
  else
    installed=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$package" 2>/dev/null |
      grep -xE "($own|all) install ok installed" || true)
  fi
  [[ -n "$installed" ]] || missing+=("$package")
done
build_deps_met=true
if $build_deps; then
  (cd "$top" && dpkg-checkbuilddeps -a "$build_arch" ${profiles:+-P "$profiles"} >/dev/null 2>&1) || build_deps_met=false
fi
[[ ${#missing[@]} -eq 0 ]] && $build_deps_met && exit 0

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Another architecture's packages need that architecture in dpkg first, as multiarch does.
arches=("$build_arch")
for package in "${missing[@]}"; do [[ $package != *:* ]] || arches+=("${package#*:}"); done
for foreign in $(printf '%s\n' "${arches[@]}" | sort -u); do
  if [[ $foreign != "$own" ]] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
    "${as_root[@]}" dpkg --add-architecture "$foreign"
  fi
done
"${as_root[@]}" apt-get update -qq
if ! $build_deps_met; then
  echo "installing the build dependencies of debian/control${profiles:+ (profiles $profiles)} for $build_arch"
  (cd "$top" && "${as_root[@]}" apt-get build-dep -y -qq --no-install-recommends -a "$build_arch" \
    ${profiles:+-P "$profiles"} ./ >/dev/null)
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
