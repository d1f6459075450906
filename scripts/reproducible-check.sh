#!/usr/bin/env bash
# Builds the Debian package and the Windows zip twice, from two clean clones of this repository's
# last commit at different paths, one after the other (so at different times), in different time
# zones and with different umasks, and compares them byte for byte. On a difference it names the
# differing archive member and its first differing bytes. Uncommitted changes are not built.
#   scripts/reproducible-check.sh [MAINTAINER]
set -euo pipefail
maintainer=${1:-"tarnwick reproducible-check <nobody@example.org>"}
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)

# build CLONE TZ UMASK: the .deb and the zip of one clone, copied to CLONE.out/.
build() {
  local clone=$1
  git clone -q --no-local "$repo" "$clone"
  echo "reproducible-check: building in $clone ($(TZ=$2 date '+%F %T %Z'), umask $3)"
  (
    cd "$clone"
    umask "$3"
    export TZ=$2
    unset SOURCE_DATE_EPOCH  # the build takes it from the commit, as anyone rebuilding would
    cmake --preset package -DTARNWICK_PACKAGE_MAINTAINER="$maintainer" >/dev/null
    cmake --build --preset package -j "$jobs" >/dev/null
    (umask 022 && cpack --preset package >/dev/null)  # as make package runs it
    scripts/build-libusb-windows.sh build-windows/libusb >/dev/null
    cmake --preset windows -DTARNWICK_TESTS=OFF >/dev/null
    cmake --build --preset windows -j "$jobs" >/dev/null
    (umask 022 && cpack --preset windows >/dev/null)
  )
  mkdir -p "$clone.out"
  cp "$clone"/build-package/tarnwick_*.deb "$clone"/build-windows/tarnwick-*-win64.zip "$clone.out/"
}

# first_difference A B: where two files first differ, with the bytes around it.
first_difference() {
  local at
  at=$(cmp "$1" "$2" 2>/dev/null | sed -n 's/.* differ: byte \([0-9]*\),.*/\1/p') || true
  if [[ -z $at ]]; then
    echo "    one is a prefix of the other: $(stat -c %s "$1") and $(stat -c %s "$2") bytes"
    return
  fi
  local from=$((at > 8 ? at - 9 : 0))
  echo "    first difference at byte $at:"
  echo "      $(od -A d -t x1 -j "$from" -N 24 "$1" | head -n 1)"
  echo "      $(od -A d -t x1 -j "$from" -N 24 "$2" | head -n 1)"
}

# explain_deb A B: which member of the ar archive, and which file inside data.tar or control.tar.
explain_deb() {
  mkdir -p "$work/deb1" "$work/deb2"
  (cd "$work/deb1" && ar x "$1")
  (cd "$work/deb2" && ar x "$2")
  if [[ "$(ar tv "$1")" != "$(ar tv "$2")" ]]; then
    echo "  the archives' member headers differ:"
    diff <(ar tv "$1") <(ar tv "$2") | sed 's/^/    /' || true
  fi
  for member in $(ar t "$1"); do
    cmp -s "$work/deb1/$member" "$work/deb2/$member" && continue
    echo "  member $member differs"
    if [[ $member == *.tar.* ]]; then
      diff <(tar -tvf "$work/deb1/$member" --full-time) <(tar -tvf "$work/deb2/$member" --full-time) |
        sed 's/^/    /' || true
      mkdir -p "$work/deb1/$member.d" "$work/deb2/$member.d"
      tar -xf "$work/deb1/$member" -C "$work/deb1/$member.d"
      tar -xf "$work/deb2/$member" -C "$work/deb2/$member.d"
      (cd "$work/deb1/$member.d" && find . -type f) | sort | while read -r file; do
        if ! cmp -s "$work/deb1/$member.d/$file" "$work/deb2/$member.d/$file"; then
          echo "    file $file differs"
          first_difference "$work/deb1/$member.d/$file" "$work/deb2/$member.d/$file"
        fi
      done
    else
      first_difference "$work/deb1/$member" "$work/deb2/$member"
    fi
  done
}

# explain_zip A B: which entry's header or content differs.
explain_zip() {
  diff <(zipinfo -v "$1" | grep -v '^Archive:') <(zipinfo -v "$2" | grep -v '^Archive:') | sed 's/^/    /' || true
  zipinfo -1 "$1" | while read -r entry; do
    if ! cmp -s <(unzip -p "$1" "$entry") <(unzip -p "$2" "$entry"); then
      echo "  entry $entry differs"
      unzip -p "$1" "$entry" >"$work/zip1"
      unzip -p "$2" "$entry" >"$work/zip2"
      first_difference "$work/zip1" "$work/zip2"
    fi
  done
}

started=$(date +%s)
build "$work/one" UTC 022
# Never in the same minute, so that nothing can pass for being built at the same moment.
if (($(date +%s) / 60 == started / 60)); then sleep $((60 - $(date +%s) % 60)); fi
build "$work/second-clone-at-a-longer-path" Pacific/Kiritimati 002

failed=0
for artefact in "$work"/one.out/*; do
  name=$(basename "$artefact")
  other="$work/second-clone-at-a-longer-path.out/$name"
  if [[ ! -f $other ]]; then
    echo "reproducible-check: $name: built only once" >&2
    failed=1
  elif cmp -s "$artefact" "$other"; then
    echo "reproducible-check: $name: identical, sha256 $(sha256sum "$artefact" | cut -d' ' -f1)"
  else
    echo "reproducible-check: $name: DIFFERS" >&2
    echo "  sha256 $(sha256sum "$artefact" | cut -d' ' -f1) and $(sha256sum "$other" | cut -d' ' -f1)"
    first_difference "$artefact" "$other"
    case $name in
      *.deb) explain_deb "$artefact" "$other" ;;
      *.zip) explain_zip "$artefact" "$other" ;;
    esac
    failed=1
  fi
done
exit $failed
