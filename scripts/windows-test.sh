#!/usr/bin/env bash
# Runs the Windows build under wine, with no display: the unit and fake-USB tests, then tarnwick.exe
# from the zip, unpacked as a user would, with no camera: it must say "no device" and exit with 1.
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

# A failed test runs once more: under wine on a busy machine a test program has ended, failed, in
# 0.02 s having printed nothing, and passed when run again. A real failure fails both runs.
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --repeat until-pass:2)

zip="$build/tarnwick-$("$(dirname "$0")/version.sh")-win64.zip"
package="$build/package"
rm -rf "$package"
mkdir -p "$package"
(cd "$package" && cmake -E tar xf "$zip")
tool=$(ls "$package"/*/tarnwick.exe)
out="$build/no-device.out"
status=0
timeout 120 wine "$tool" >"$out" 2>"$build/no-device.err" || status=$?
if [[ $status -ne 1 || "$(cat "$out")" != $'no device\r' ]]; then
  echo "tarnwick.exe from $(basename "$zip") with no camera: status $status, output: $(od -c "$out" | head -3)" >&2
  exit 1
fi
echo "tarnwick.exe from $(basename "$zip") ($(ls "$(dirname "$tool")" | tr '\n' ' ')) with no camera: \"no device\", exit status 1"
