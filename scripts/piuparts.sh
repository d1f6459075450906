#!/usr/bin/env bash
# Debian's piuparts on this version's packages in PACKAGE_DIR, built for this machine: installed
# with their dependencies into a clean minimal chroot of this machine's Debian release, then removed
# and purged; a file left behind or a broken step fails. The chroot's tarball is made once, from the
# archive at this machine's mirrors, and kept in WORK_DIR.
#   scripts/piuparts.sh WORK_DIR PACKAGE_DIR
set -euo pipefail
here=$(dirname "$(realpath "$0")")
work=$(realpath -m "$1")
packages=$(realpath "$2")
version=$("$here/version.sh")
arch=$(dpkg --print-architecture)
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
debs=()
for name in tarnwick tarnwick-camera-emulator; do
  deb="$packages/${name}_${version}_$arch.deb"
  [[ -f $deb ]] || { echo "piuparts: no $deb: make package makes it" >&2; exit 1; }
  debs+=("$deb")
done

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
