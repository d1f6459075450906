#!/usr/bin/env bash
# Checks the Debian package built in BUILD_DIR: its binary's hardening (scripts/hardening-check.sh),
# Debian's own checker (lintian, informational tags shown: any error or any hardening tag fails),
# installs it, runs the installed tool with no camera attached ("no device", exit status 1), checks
# what the package put where, and removes it again.
#   scripts/package-check.sh BUILD_DIR
set -euo pipefail
deb=$(ls "$1"/tarnwick_*.deb)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
"$(dirname "$0")/hardening-check.sh" "$unpacked/usr/bin/tarnwick"

# Root may run lintian only when it says so. Every tag is shown, informational ones included.
report=$(lintian --allow-root --fail-on error --display-info --tag-display-limit 0 "$deb") || {
  echo "$report"
  exit 1
}
echo "lintian, informational tags shown: ${report:-no tags}"
if grep -E 'hardening-|binary-has-unneeded-section' <<<"$report"; then
  echo "lintian finds the binary less protected than Debian's own builds" >&2
  exit 1
fi
echo "lintian: no errors and no hardening tags in $(basename "$deb")"
export DEBIAN_FRONTEND=noninteractive
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
"${as_root[@]}" apt-get install -y -qq "$(realpath "$deb")" >/dev/null
trap 'rm -rf "$unpacked"; "${as_root[@]}" apt-get remove -y -qq tarnwick >/dev/null' EXIT

echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
dpkg -L tarnwick | grep -E 'bin/|rules|man1|doc/tarnwick/'
status=0
out=$(/usr/bin/tarnwick 2>/dev/null) || status=$?
if [[ $status -ne 1 || "$out" != "no device" ]]; then
  echo "installed tarnwick with no camera: status $status, output '$out'" >&2
  exit 1
fi
for file in /usr/lib/udev/rules.d/70-tarnwick.rules /usr/share/man/man1/tarnwick.1.gz \
  /usr/share/doc/tarnwick/copyright /usr/share/doc/tarnwick/changelog.gz; do
  [[ -f $file ]] || { echo "the package did not install $file" >&2; exit 1; }
done
echo "installed tarnwick with no camera: \"no device\", exit status 1"
