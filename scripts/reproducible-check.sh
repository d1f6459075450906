#!/usr/bin/env bash
# Builds this repository's last commit twice and compares the results byte for byte; on a difference
# diffoscope shows where. Uncommitted changes are not built.
# - The Debian packages: reprotest builds them from a clean clone, the second time varying every
#   variation it has but one (said below): build path, environment, time (faketime), time zone,
#   locale, umask, user's home, PATH, kernel name, CPU count, address layout, file order on disk
#   (disorderfs), host and domain name.
# - The Windows zip: two clean clones at different paths, one after the other (so at different
#   times), in different time zones and with different umasks. Given WINDOWS_BUILD, a folder where
#   make windows built the zip of this same commit (its tests too), that zip is the first of the two.
#   scripts/reproducible-check.sh [MAINTAINER] [WINDOWS_BUILD]
set -euo pipefail
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
commit=$(git -C "$repo" rev-parse HEAD)  # taken once: a commit made meanwhile is not mixed in
maintainer=$("$repo/scripts/maintainer.sh" "${1:-}")  # found once: both builds name the same
version=$("$repo/scripts/version.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)
clone() {
  git clone -q --no-local "$repo" "$1"
  git -C "$1" checkout -q "$commit"
}

echo "reproducible-check: reprotest leaves out user_group: it needs a second user to build as, and" \
  "sudo, which a check has no business adding to the machine"
clone "$work/packages"
# Without their tests (nocheck): make package-check's build runs them.
reprotest --variations=+all,-user_group --store-dir "$work/reprotest" -s "$work/packages" \
  "DEB_BUILD_OPTIONS=nocheck scripts/package.sh $(printf '%q' "$maintainer") >build.log 2>&1 || { cat build.log; exit 1; }" \
  'build-package/*.deb' -- null

# build CLONE TZ UMASK: the zip of one clone, copied to CLONE.out/.
build() {
  local clone=$1
  clone "$clone"
  echo "reproducible-check: building the zip in $clone ($(TZ=$2 date '+%F %T %Z'), umask $3)"
  (
    cd "$clone"
    umask "$3"
    export TZ=$2
    unset SOURCE_DATE_EPOCH  # the build takes it from the commit, as anyone rebuilding would
    scripts/build-libusb.sh windows build-windows/libusb >/dev/null
    cmake --preset windows -DTARNWICK_TESTS=OFF >/dev/null
    cmake --build --preset windows -j "$jobs" >/dev/null
    (umask 022 && cpack --preset windows >/dev/null)  # as make windows runs it
  )
  mkdir -p "$clone.out"
  cp "$clone/build-windows/tarnwick-$version-win64.zip" "$clone.out/"
}

started=$(date +%s)
if [[ -n ${2:-} ]]; then
  zip=$(realpath "$2")/tarnwick-$version-win64.zip
  [[ -f $zip ]] || { echo "reproducible-check: no $zip: make windows makes it" >&2; exit 1; }
  echo "reproducible-check: the first zip is $zip, made by make windows"
  mkdir -p "$work/one.out"
  cp "$zip" "$work/one.out/"
  started=$(stat -c %Y "$zip")
else
  build "$work/one" UTC 022
fi
# Never in the same minute, so that nothing can pass for being built at the same moment.
if (($(date +%s) / 60 == started / 60)); then sleep $((60 - $(date +%s) % 60)); fi
build "$work/second-clone-at-a-longer-path" Pacific/Kiritimati 002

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
