#!/usr/bin/env bash
# Builds the Debian packages and the Windows zip twice, from two clean clones of this repository's
# last commit at different paths, one after the other (so at different times), in different time
# zones and with different umasks, the first package build running its tests and the second not
# (nocheck), and compares them byte for byte; on a difference diffoscope shows where. Uncommitted
# changes are not built.
#   scripts/reproducible-check.sh [MAINTAINER]
set -euo pipefail
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
maintainer=$("$repo/scripts/maintainer.sh" "${1:-}")  # found once: both builds name the same
version=$("$repo/scripts/version.sh")
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)

# build CLONE TZ UMASK DEB_BUILD_OPTIONS: the packages and the zip of one clone, copied to CLONE.out/.
build() {
  local clone=$1
  git clone -q --no-local "$repo" "$clone"
  echo "reproducible-check: building in $clone ($(TZ=$2 date '+%F %T %Z'), umask $3)"
  (
    cd "$clone"
    umask "$3"
    export TZ=$2
    unset SOURCE_DATE_EPOCH  # the builds take it from the changelog and the commit, as anyone rebuilding would
    export DEB_BUILD_OPTIONS=$4
    scripts/package.sh "$maintainer" >"$clone.log" 2>&1 || { cat "$clone.log"; exit 1; }
    scripts/build-libusb.sh windows build-windows/libusb >/dev/null
    cmake --preset windows -DTARNWICK_TESTS=OFF >/dev/null
    cmake --build --preset windows -j "$jobs" >/dev/null
    (umask 022 && cpack --preset windows >/dev/null)  # as make windows runs it
  )
  mkdir -p "$clone.out"
  cp "$clone"/build-package/tarnwick*_"${version}_$arch".deb "$clone/build-windows/tarnwick-$version-win64.zip" \
    "$clone.out/"
}

started=$(date +%s)
build "$work/one" UTC 022 ""
# Never in the same minute, so that nothing can pass for being built at the same moment.
if (($(date +%s) / 60 == started / 60)); then sleep $((60 - $(date +%s) % 60)); fi
build "$work/second-clone-at-a-longer-path" Pacific/Kiritimati 002 nocheck

failed=0
for artefact in "$work"/one.out/*; do
  name=$(basename "$artefact")
  other="$work/second-clone-at-a-longer-path.out/$name"
  if cmp -s "$artefact" "$other"; then
    echo "reproducible-check: $name: identical, sha256 $(sha256sum "$artefact" | cut -d' ' -f1)"
  else
    echo "reproducible-check: $name: DIFFERS" >&2
    diffoscope --text - "$artefact" "$other" || true
    failed=1
  fi
done
exit $failed
