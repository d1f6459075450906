#!/usr/bin/env bash
# Checks the Debian packages of this version in BUILD_DIR: the files the tool's man page names are in
# the package, every program's hardening (Debian's hardening-check) and every compile's and link's
# flags in the build's log (blhc), lintian on every package (pedantic and informational tags shown:
# any error, warning or hardening tag fails); then, built for this machine, piuparts installs them
# with their dependencies into a clean minimal chroot of this machine's Debian release, removes and
# purges them (a file left behind or a broken step fails), its chroot's tarball made once, from the
# archive at this machine's mirrors, and kept in PIUPARTS_DIR. Nothing is installed on this machine;
# make autopkgtest tests the installed packages on a whole Debian system.
#   scripts/package-check.sh BUILD_DIR [ARCHITECTURE [PIUPARTS_DIR]]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
version=$("$here/version.sh")
arch=${2:-$(dpkg --print-architecture)}
# The emulated camera's package is built for this machine's architecture only (debian/rules).
names=(tarnwick)
[[ $arch != "$(dpkg --print-architecture)" ]] || names+=(tarnwick-camera-emulator)
debs=()
for name in "${names[@]}"; do
  for file in "$1/${name}_${version}_${arch}.deb" "$1/${name}-dbgsym_${version}_${arch}.deb"; do
    [[ -f $file ]] || { echo "package-check: no $file: make package makes it" >&2; exit 1; }
    debs+=("$file")
  done
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for name in "${names[@]}"; do
  dpkg-deb -x "$1/${name}_${version}_${arch}.deb" "$unpacked"
done
# The man page names the README and the udev rule where the package puts them.
named=$(zcat "$unpacked/usr/share/man/man1/tarnwick.1.gz" | sed -n 's|^\.IR\{0,1\} \(/usr/[^ ]*\).*|\1|p')
[[ $(wc -l <<<"$named") -eq 2 ]] || { echo "the man page names other files than the README and the rule: $named" >&2; exit 1; }
while read -r file; do
  [[ -f "$unpacked$file" ]] || { echo "the man page names $file, which the package does not hold" >&2; exit 1; }
done <<<"$named"
# Each architecture's own protections. No x86-64 program shows control-flow protection (CET): Debian's
# C library start files carry no CET marks (12 and 13 alike), and one unmarked object clears the mark.
# Debian 13's hardening-check also looks for 64-bit ARM's branch protection, which dpkg's "branch"
# feature builds in there and nowhere else.
skipped=(--nocfprotection)
branch=$(DEB_HOST_ARCH=$arch dpkg-buildflags --query-features hardening |
  awk '/^Feature: branch$/ { getline; print $2 }')
options=$(hardening-check --help 2>&1 || true)
if [[ $options == *--nobranchprotection* ]] && ! [[ $arch == arm64 && $branch == yes ]]; then
  skipped+=(--nobranchprotection)
fi
hardening-check "${skipped[@]}" "$unpacked"/usr/bin/*
# Every compile and link of the build with the flags dpkg-buildflags gives on this architecture.
# Not --all: it asks for -fPIE and -pie on each line, which Debian's compilers need not be given
# (PIE is their default; hardening-check above finds it in the programs).
build_log="$1/tarnwick_${version}_$arch.build"
blhc "$build_log" || { echo "blhc: a compile or link in $build_log missed a flag (above)" >&2; exit 1; }
echo "blhc: every compile and link in ${build_log##*/} has Debian's hardening flags"
# Root may run lintian only when it says so. Every tag is shown, pedantic ones included; errors and
# warnings fail (debian/*.lintian-overrides says why a tag is overridden). The package follows the
# policy of the newest release it is built for (Debian 13's); an older release's lintian knows an
# older policy and calls that newer than it knows, which says nothing about the package.
report=$(lintian --allow-root --pedantic --fail-on error,warning --display-info --tag-display-limit 0 \
  --suppress-tags newer-standards-version "${debs[@]}") || {
  echo "$report"
  exit 1
}
echo "lintian, pedantic and informational tags shown: ${report:-no tags}"
if grep -E 'hardening-|binary-has-unneeded-section' <<<"$report"; then
  echo "lintian finds a binary less protected than Debian's own builds" >&2
  exit 1
fi
echo "lintian: no errors and no hardening tags in ${debs[*]##*/}"

[[ $arch == "$(dpkg --print-architecture)" && -n ${3:-} ]] || exit 0
work=$(realpath -m "$3")
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
debs=()
for name in "${names[@]}"; do debs+=("$(realpath "$1/${name}_${version}_$arch.deb")"); done
mapfile -t sources < <("$here/debian-sources.sh")
mkdir -p "$work"
base="$work/$release-minbase.tar.gz"
if [[ ! -f $base ]]; then
  "${as_root[@]}" mmdebstrap --mode=root --variant=minbase --quiet "$release" "$work/partial.tar.gz" \
    "${sources[@]}"
  "${as_root[@]}" mv "$work/partial.tar.gz" "$base"
fi
# piuparts takes the release's own suite as its mirror, the updates and security suites as lines.
repos=()
for line in "${sources[@]}"; do
  read -r _ uri suite _ <<<"$line"
  if [[ $suite == "$release" ]]; then repos+=(--mirror "$uri main"); else repos+=(--extra-repo "$line"); fi
done
log="$work/piuparts.log"
if ! "${as_root[@]}" piuparts --basetgz "$base" --distribution "$release" "${repos[@]}" --no-upgrade-test \
  --tmpdir "$work" "${debs[@]}" >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "piuparts: failed (its whole log: $log)" >&2
  exit 1
fi
grep -E 'INFO: PASS: ' "$log"
echo "piuparts: ${debs[*]##*/} installed, removed and purged on Debian $release, nothing left behind"
