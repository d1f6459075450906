#!/usr/bin/env bash
# Runs the Windows build under wine, with no display: the unit and stand-in tests, then the packaged
# tarnwick.exe with no camera, which must say "no device" and exit with 1.
#   scripts/windows-test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

# wine's server first, for this prefix only, and stopped at the end whatever happens: a server left
# behind would hold pipes open and stall the next run.
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine wineboot >/dev/null 2>&1 || true

# A test that wine fails to start (seen once on a new prefix: no output at all) is run again; a real
# failure fails every time.
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --repeat until-pass:3)

out="$build/no-device.out"
status=0
timeout 120 wine "$build/package/tarnwick.exe" >"$out" 2>"$build/no-device.err" || status=$?
if [[ $status -ne 1 || "$(cat "$out")" != $'no device\r' ]]; then
  echo "packaged tarnwick.exe with no camera: status $status, output: $(od -c "$out" | head -3)" >&2
  exit 1
fi
echo "packaged tarnwick.exe with no camera: \"no device\", exit status 1"
