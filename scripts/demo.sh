#!/usr/bin/env bash
# The tool's main job: a capture run with the real camera when one is attached, otherwise with the
# emulated camera; then a contact sheet of the pictures.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
pictures=$(cmake -N -L "$build" 2>/dev/null | sed -n 's/^TARNWICK_OUTPUT_DIR:STRING=//p')
pictures=${pictures:-/var/tmp/tarnwick-$(id -u)}  # the tool's default: the user's own folder

report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
if grep -qsx 833c /sys/bus/usb/devices/*/idVendor; then
  echo "camera attached: running tarnwick"
  "$build/tarnwick" | tee "$report" || status=$?
else
  echo "no camera attached: running tarnwick against the emulated camera"
  "$build/tarnwick-emulator" -- "$build/tarnwick" | tee "$report" || status=$?
fi

# This run's pictures only, as its report lines name them: an earlier, longer run's stay out.
shots=()
while read -r index; do
  shot=$(printf '%s/thermal_%03d.bmp' "$pictures" "$index")
  [[ -f "$shot" ]] && shots+=("$shot")
done < <(sed -n 's/^frame \([0-9]*\) .*/\1/p' "$report")
if [[ ${#shots[@]} -gt 0 ]]; then
  # Rows of ten, each picture framed by two pixels of the background. Built without montage, which in
  # ImageMagick 7 fails on a system with no font even when it draws no text.
  rows=()
  for ((i = 0; i < ${#shots[@]}; i += 10)); do rows+=('(' "${shots[@]:i:10}" -border 2 +append ')'); done
  "$(command -v magick || echo convert)" -bordercolor '#202020' -background '#202020' "${rows[@]}" -append \
    "$pictures/contact_sheet.png"
  echo "${#shots[@]} pictures in $pictures/, all of them at a glance in $pictures/contact_sheet.png"
fi
exit "$status"
