#!/usr/bin/env bash
# The tool's main job: a capture run with the real camera when one is attached, otherwise with the
# emulated camera; then a contact sheet of the pictures.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
pictures=$(cmake -N -L "$build" 2>/dev/null | sed -n 's/^TARNWICK_OUTPUT_DIR:STRING=//p')
pictures=${pictures:-/var/tmp/tarnwick-$(id -u)}  # the tool's default: the user's own folder

report=$(mktemp)
started=$(mktemp)  # older than every picture this run writes
sheet=
trap 'rm -f "$report" "$started" ${sheet:+"$sheet"}' EXIT
status=0
if grep -qsx 833c /sys/bus/usb/devices/*/idVendor; then
  echo "camera attached: running tarnwick"
  "$build/tarnwick" | tee "$report" || status=$?
else
  echo "no camera attached: running tarnwick against the emulated camera"
  "$build/tarnwick-emulator" -- "$build/tarnwick" | tee "$report" || status=$?
fi

# The folder as the tool checks it: a real folder (not a link), this user's, that other users cannot
# write to. Any other folder's pictures are not this run's, and a file made there could go through
# another user's link.
grep -q '^frame ' "$report" || exit "$status"  # no frame: nothing to show
trusted=false
if info=$(stat -c '%u %a %F' "$pictures" 2>/dev/null); then
  read -r owner mode type <<<"$info"
  [[ $type == directory && $owner == "$(id -u)" && $((8#$mode & 2)) -eq 0 ]] && trusted=true
fi
if [[ $trusted == false ]]; then
  echo "tarnwick refused the folder $pictures (see its line above): no contact sheet" >&2
  exit "$status"
fi

# This run's pictures only, as its report lines name them: an earlier, longer run's stay out, and so
# does an earlier run's picture of a name this run could not write.
shots=()
frames=0
while read -r index; do
  frames=$((frames + 1))
  shot=$(printf '%s/thermal_%03d.bmp' "$pictures" "$index")
  if [[ -f "$shot" && ! -L "$shot" && "$shot" -nt "$started" ]]; then shots+=("$shot"); fi
done < <(sed -n 's/^frame \([0-9]*\) .*/\1/p' "$report")
if [[ ${#shots[@]} -eq 0 ]]; then
  echo "no picture of this run could be written (see above): no contact sheet" >&2
  exit "$status"
fi

# Rows of ten, each picture framed by two pixels of the background. Built without montage, which in
# ImageMagick 7 fails on a system with no font even when it draws no text. Written under a new name
# and renamed into place: whatever held the name before, a link too, is replaced, never written to.
# A sheet that cannot be made is said, and the tool's status stays the demo's.
rows=()
for ((i = 0; i < ${#shots[@]}; i += 10)); do rows+=('(' "${shots[@]:i:10}" -border 2 +append ')'); done
if ! sheet=$(mktemp "$pictures/.contact_sheet.XXXXXX") ||
  ! "$(command -v magick || echo convert)" -bordercolor '#202020' -background '#202020' "${rows[@]}" -append \
    +repage "png:$sheet" ||
  ! chmod --reference="${shots[0]}" "$sheet" ||
  ! mv -fT "$sheet" "$pictures/contact_sheet.png"; then
  echo "the contact sheet could not be made in $pictures (see above)" >&2
  exit "$status"
fi
sheet=
if [[ ${#shots[@]} -eq $frames ]]; then
  echo "${#shots[@]} pictures in $pictures/, all of them at a glance in $pictures/contact_sheet.png"
else
  echo "${#shots[@]} of $frames pictures in $pictures/ (the others could not be written: see above), these at" \
    "a glance in $pictures/contact_sheet.png"
fi
exit "$status"
