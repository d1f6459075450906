#!/usr/bin/env bash
# Checks the Debian packages of this version in BUILD_DIR: the files the man page names are in the
# package, the binary's hardening (Debian's hardening-check), lintian on both packages (informational tags shown: any error or hardening tag
# fails), then installs the package, runs the installed tool ("no device", exit status 1), checks
# what the package put where, and purges it again. Refuses where tarnwick is installed already or a
# camera is attached: it would take the user's package away, or capture into the user's folder. The
# packages of another ARCHITECTURE get the same hardening and lintian checks, and are not installed.
#   scripts/package-check.sh BUILD_DIR [ARCHITECTURE]
set -euo pipefail
version=$("$(dirname "$0")/version.sh")
arch=${2:-$(dpkg --print-architecture)}
deb="$1/tarnwick_${version}_${arch}.deb"
dbgsym="$1/tarnwick-dbgsym_${version}_${arch}.deb"
for file in "$deb" "$dbgsym"; do
  [[ -f $file ]] || { echo "package-check: no $file: make package makes it" >&2; exit 1; }
done
native=$([[ $arch == "$(dpkg --print-architecture)" ]] && echo true || echo false)
state=$($native && dpkg-query -W -f='${db:Status-Status}' tarnwick 2>/dev/null || true)
if [[ -n $state && $state != not-installed ]]; then
  echo "package-check: tarnwick is on this machine already ($state); the check installs and purges its own" \
    "package, so it runs only where tarnwick is not installed" >&2
  exit 1
fi
for vendor in /sys/bus/usb/devices/*/idVendor; do
  if $native && [[ -f $vendor && $(cat "$vendor") == 833c ]]; then
    echo "package-check: a camera (833c) is attached; the installed tool would capture from it into your" \
      "folder: unplug it, then run the check again" >&2
    exit 1
  fi
done

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
unpacked=$(mktemp -d)
installed=false
cleanup() {
  rm -rf "$unpacked"
  if $installed; then "${as_root[@]}" dpkg --purge tarnwick >/dev/null; fi
}
trap cleanup EXIT

dpkg-deb -x "$deb" "$unpacked"
# The man page names the README and the udev rule where the package puts them.
named=$(zcat "$unpacked/usr/share/man/man1/tarnwick.1.gz" | sed -n 's|^\.IR\{0,1\} \(/usr/[^ ]*\).*|\1|p')
[[ $(wc -l <<<"$named") -eq 2 ]] || { echo "the man page names other files than the README and the rule: $named" >&2; exit 1; }
while read -r file; do
  [[ -f "$unpacked$file" ]] || { echo "the man page names $file, which the package does not hold" >&2; exit 1; }
done <<<"$named"
# Debian 12's C library start files carry no control-flow (CET) marks, so no binary linked there
# shows that protection: the one check left out.
hardening-check --nocfprotection "$unpacked/usr/bin/tarnwick"
# Root may run lintian only when it says so. Every tag is shown, informational ones included.
report=$(lintian --allow-root --fail-on error --display-info --tag-display-limit 0 "$deb" "$dbgsym") || {
  echo "$report"
  exit 1
}
echo "lintian, informational tags shown: ${report:-no tags}"
if grep -E 'hardening-|binary-has-unneeded-section' <<<"$report"; then
  echo "lintian finds the binary less protected than Debian's own builds" >&2
  exit 1
fi
echo "lintian: no errors and no hardening tags in $(basename "$deb") and $(basename "$dbgsym")"
$native || exit 0

installed=true
"${as_root[@]}" dpkg -i "$deb" >/dev/null
echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
dpkg -L tarnwick | grep -E 'bin/|rules|man1|doc/tarnwick/'
status=0
out=$(/usr/bin/tarnwick 2>/dev/null) || status=$?
if [[ $status -ne 1 || "$out" != "no device" ]]; then
  echo "installed tarnwick with no camera: status $status, output '$out'" >&2
  exit 1
fi
for file in /usr/lib/udev/rules.d/70-tarnwick.rules /usr/share/man/man1/tarnwick.1.gz \
  /usr/share/doc/tarnwick/copyright /usr/share/doc/tarnwick/changelog.gz /usr/share/doc/tarnwick/README.md.gz; do
  [[ -f $file ]] || { echo "the package did not install $file" >&2; exit 1; }
done
echo "installed tarnwick with no camera: \"no device\", exit status 1"
