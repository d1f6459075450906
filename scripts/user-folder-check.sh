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

# What this script adds goes again at the end, and only if it is still exactly what was added: a
# real run of the tool meanwhile may have put a picture of its own there.
made_folder=""
planted=""
[[ -d "$folder" ]] || { mkdir -m 0700 "$folder" && made_folder=yes; }
if [[ ! -e "$folder/thermal_000.bmp" ]]; then
  head -c 57654 /dev/urandom >"$folder/thermal_000.bmp"
  planted=$(sha256sum "$folder/thermal_000.bmp")
fi
tidy() {
  if [[ -n "$planted" && "$(sha256sum "$folder/thermal_000.bmp" 2>/dev/null)" == "$planted" ]]; then
    rm -f "$folder/thermal_000.bmp"
  fi
  [[ -z "$made_folder" ]] || rmdir "$folder" 2>/dev/null || true
}
trap tidy EXIT
before=$(cd "$folder" && ls -A && sha256sum thermal_000.bmp)

(cd "$build" && ctest -L e2e -j "$(nproc)" --output-on-failure)

after=$(cd "$folder" && ls -A && sha256sum thermal_000.bmp)
if [[ "$before" != "$after" ]]; then
  echo "the end-to-end tests changed $folder:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
echo "$folder untouched by the end-to-end tests of a build that names no picture folder"
