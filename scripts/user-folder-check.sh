#!/usr/bin/env bash
# The end-to-end tests of a build configured the README's way (no picture folder named) leave the
# user's own picture folder alone: a picture in /tmp/tarnwick-<uid> stays exactly as it was, and
# nothing is added to the folder. A picture already there is used as it is, never overwritten.
#   scripts/user-folder-check.sh BUILD_DIR
set -euo pipefail
build=$1
folder=/tmp/tarnwick-$(id -u)

cmake -S . -B "$build" -DTARNWICK_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

planted=""
if [[ ! -e "$folder/thermal_000.bmp" ]]; then
  mkdir -p -m 0700 "$folder"
  head -c 57654 /dev/urandom >"$folder/thermal_000.bmp"
  planted="$folder/thermal_000.bmp"
fi
trap '[[ -n "$planted" ]] && rm -f "$planted"' EXIT
before=$(cd "$folder" && ls -A && sha256sum thermal_000.bmp)

(cd "$build" && ctest -L e2e -j "$(nproc)" --output-on-failure)

after=$(cd "$folder" && ls -A && sha256sum thermal_000.bmp)
if [[ "$before" != "$after" ]]; then
  echo "the end-to-end tests changed $folder:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
echo "$folder untouched by the end-to-end tests of a build that names no picture folder"
