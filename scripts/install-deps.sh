#!/usr/bin/env bash
# Installs the Debian packages a task needs, only those that are missing. Runs apt-get as root, or
# through sudo for a normal user. A package of another architecture (NAME:arm64) first adds that
# architecture to dpkg, as multiarch needs.
#   scripts/install-deps.sh build|test|demo|windows|fuzz|bench|package|reproducible|format|kernel|cross [ARCH]
set -euo pipefail

# The tool alone needs these; the emulated camera adds umockdev.
build_packages=(cmake g++ make pkg-config libusb-1.0-0-dev)
emulator_packages=(umockdev libumockdev-dev)
test_packages=("${build_packages[@]}" "${emulator_packages[@]}" libgtest-dev imagemagick)
demo_packages=("${build_packages[@]}" "${emulator_packages[@]}" imagemagick)
fuzz_packages=(cmake make pkg-config libusb-1.0-0-dev clang libclang-rt-14-dev)
bench_packages=("${build_packages[@]}" "${emulator_packages[@]}" libbenchmark-dev libopencv-imgproc-dev
                libopencv-imgcodecs-dev time)
package_packages=(build-essential debhelper dpkg-dev cmake pkgconf libusb-1.0-0-dev devscripts lintian git)
windows_packages=(cmake make pkg-config bzip2 dpkg-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine
                  wine64)
reproducible_packages=("${package_packages[@]}" diffoscope-minimal bzip2 g++-mingw-w64-x86-64-posix
                       binutils-mingw-w64-x86-64)
format_packages=(clang-format)
kernel_packages=("${test_packages[@]}" qemu-system-x86 busybox-static cpio xz-utils)

# Another architecture (ARCH, as Debian names it): its cross compiler, qemu-user to run what it
# built, and its libusb: through multiarch for the ARM boards, built from source for s390x.
arch=${2:-$(dpkg --print-architecture)}
native=$([[ $arch == "$(dpkg --print-architecture)" ]] && echo yes || echo no)
case $arch in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  s390x) triplet=s390x-linux-gnu ;;
  *) triplet= ;;
esac
cross_packages=()
if [[ $native == no ]]; then
  [[ -n $triplet ]] || { echo "$0: no cross build for $arch (arm64, armhf, s390x)" >&2; exit 2; }
  cross_packages=(cmake make pkg-config "g++-$triplet" qemu-user-static googletest)
  if [[ $arch == s390x ]]; then
    cross_packages+=(bzip2 dpkg-dev)
  else
    cross_packages+=("libusb-1.0-0-dev:$arch")
  fi
  # pkgconf of the target's architecture brings the TRIPLET-pkg-config that cross builds call.
  # libstdc++6 of the target: dpkg-shlibdeps reads the dependency on it from its package.
  package_packages+=("crossbuild-essential-$arch" "libusb-1.0-0-dev:$arch" "pkgconf:$arch" "libstdc++6:$arch")
  kernel_packages+=("${cross_packages[@]}")
  [[ $arch != arm64 ]] || kernel_packages+=(qemu-system-arm)
fi

case "${1:-build}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  demo) wanted=("${demo_packages[@]}") ;;
  windows) wanted=("${windows_packages[@]}") ;;
  fuzz) wanted=("${fuzz_packages[@]}") ;;
  bench) wanted=("${bench_packages[@]}") ;;
  package) wanted=("${package_packages[@]}") ;;
  reproducible) wanted=("${reproducible_packages[@]}") ;;
  format) wanted=("${format_packages[@]}") ;;
  kernel) wanted=("${kernel_packages[@]}") ;;
  cross) wanted=("${cross_packages[@]}") ;;
  *) echo "usage: $0 build|test|demo|windows|fuzz|bench|package|reproducible|format|kernel|cross [ARCH]" >&2; exit 2 ;;
esac

# A name without an architecture means this machine's own (or one for all architectures), even when
# another architecture's package of that name is installed too.
own=$(dpkg --print-architecture)
missing=()
for package in "${wanted[@]}"; do
  if [[ $package == *:* ]]; then
    installed=$(dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -x 'install ok installed' || true)
  else
    installed=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$package" 2>/dev/null |
      grep -xE "($own|all) install ok installed" || true)
  fi
  [[ -n "$installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
for package in "${missing[@]}"; do
  foreign=${package#*:}
  if [[ $package == *:* ]] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
    "${as_root[@]}" dpkg --add-architecture "$foreign"
  fi
done
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
