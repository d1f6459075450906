#!/usr/bin/env bash
# make demo's contact sheet goes only into a folder the tool trusts, and is put in place by a
# rename: no link there is ever written through. Each case plants the build's picture folder
# (TARNWICK_OUTPUT_DIR, in the build tree) with contact_sheet.png a link to a file of this user's,
# runs the demo against the emulated camera and checks what it left.
#   tests/checks/demo_folder.sh DEMO_SCRIPT BUILD_DIR PICTURES
set -uo pipefail
demo=$1 build=$2 pictures=$3
if grep -qsx 833c /sys/bus/usb/devices/*/idVendor; then
  echo "a camera (833c) is attached: skipped (the demo would use it)"
  exit 0
fi
work=$(mktemp -d)
trap 'umount "$pictures" 2>/dev/null; rm -rf "$work" "$pictures"' EXIT
echo "a file the link points to" >"$work/target"
failures=0
fail() {
  echo "FAIL: $case: $1" >&2
  failures=$((failures + 1))
}

for case in own_folder every_user_can_write link_to_a_folder another_users_folder pictures_not_written \
  sheet_name_taken_by_a_folder; do
  rm -rf "$pictures" "$work/elsewhere"
  folder=$pictures
  case $case in
    own_folder | every_user_can_write | pictures_not_written | sheet_name_taken_by_a_folder) mkdir "$pictures" ;;
    link_to_a_folder)
      folder=$work/elsewhere
      mkdir "$folder"
      ln -s "$folder" "$pictures"
      ;;
    another_users_folder)
      if [[ $(id -u) -ne 0 ]]; then
        echo "$case: skipped (making a folder another user's needs root)"
        continue
      fi
      mkdir "$pictures"
      ;;
  esac
  chmod 0755 "$folder"
  [[ $case != every_user_can_write ]] || chmod 0777 "$folder"
  if [[ $case == sheet_name_taken_by_a_folder ]]; then
    mkdir "$folder/contact_sheet.png"
  else
    ln -s "$work/target" "$folder/contact_sheet.png"
  fi
  [[ $case != another_users_folder ]] || chown -h nobody "$folder" "$folder/contact_sheet.png"
  if [[ $case == pictures_not_written ]]; then
    # An earlier run's picture, and a folder the tool accepts but cannot write to.
    echo "an earlier run's picture" >"$folder/thermal_000.bmp"
    touch -d '2000-01-01' "$folder/thermal_000.bmp"
    if [[ $(id -u) -eq 0 ]]; then
      if ! mount --bind "$folder" "$folder" || ! mount -o remount,bind,ro "$folder"; then
        echo "$case: skipped (no read-only bind mount here)"
        umount "$folder" 2>/dev/null
        continue
      fi
    else
      chmod 0500 "$folder"
    fi
  fi

  status=0
  (cd "$work" && "$demo" "$build") >"$work/out" 2>"$work/err" || status=$?
  echo "a file the link points to" | cmp -s - "$work/target" || fail "the link's target was written"
  if [[ $case == own_folder ]]; then
    [[ $status -eq 0 ]] || fail "status $status, not 0: $(cat "$work/err")"
    [[ -f $folder/contact_sheet.png && ! -L $folder/contact_sheet.png ]] ||
      fail "contact_sheet.png is not a file of its own"
    [[ $(head -c 4 "$folder/contact_sheet.png" | od -An -tx1 | tr -d ' ') == 89504e47 ]] ||
      fail "contact_sheet.png is not a PNG"
    [[ $(find "$folder" -mindepth 1 | wc -l) -eq 61 ]] || fail "not 60 pictures and the sheet: $(ls -A "$folder")"
    # No page geometry carried over from the pictures' frames.
    ! grep -aqE 'caNv|oFFs|vpAg' "$folder/contact_sheet.png" || fail "contact_sheet.png carries a page offset"
  elif [[ $case == pictures_not_written ]]; then
    umount "$folder" 2>/dev/null || chmod 0755 "$folder"
    [[ $status -eq 2 ]] || fail "status $status, not the tool's 2: $(cat "$work/err")"
    grep -q "no picture of this run could be written" "$work/err" || fail "no line of the demo's: $(cat "$work/err")"
    [[ $(cat "$folder/thermal_000.bmp") == "an earlier run's picture" ]] || fail "the earlier picture changed"
    [[ -L $folder/contact_sheet.png && $(find "$folder" -mindepth 1 | wc -l) -eq 2 ]] ||
      fail "the folder changed: $(ls -lA "$folder")"
  elif [[ $case == sheet_name_taken_by_a_folder ]]; then
    [[ $status -eq 0 ]] || fail "status $status, not the tool's 0: $(cat "$work/err")"
    grep -q "the contact sheet could not be made" "$work/err" || fail "no line of the demo's: $(cat "$work/err")"
    [[ -d $folder/contact_sheet.png && $(find "$folder" -mindepth 1 | wc -l) -eq 61 ]] ||
      fail "not 60 pictures and the folder: $(ls -A "$folder")"
  else
    # The tool refused the folder and said so (status 2); the demo wrote nothing there.
    [[ $status -eq 2 ]] || fail "status $status, not the tool's 2"
    grep -q 'is not safe to write to' "$work/err" || fail "the tool's refusal missing: $(cat "$work/err")"
    grep -q "tarnwick refused the folder $pictures" "$work/err" || fail "no line of the demo's on it"
    [[ -L $folder/contact_sheet.png && $(find "$folder" -mindepth 1 | wc -l) -eq 1 ]] ||
      fail "the folder changed: $(ls -lA "$folder")"
  fi
  echo "$case: checked"
done
[[ $failures -eq 0 ]]
