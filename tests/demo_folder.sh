#!/usr/bin/env bash
# make demo's contact sheet goes only into a folder the tool trusts, and is put in place by a
# rename: no link there is ever written through. Each case plants the build's picture folder
# (TARNWICK_OUTPUT_DIR, in the build tree) with contact_sheet.png a link to a file of this user's,
# runs the demo against the emulated camera and checks what it left.
#   tests/demo_folder.sh DEMO_SCRIPT BUILD_DIR PICTURES
set -uo pipefail
demo=$1 build=$2 pictures=$3
if grep -qsx 833c /sys/bus/usb/devices/*/idVendor; then
  echo "a camera (833c) is attached: skipped (the demo would use it)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work" "$pictures"' EXIT
echo "a file the link points to" >"$work/target"
failures=0
fail() {
  echo "FAIL: $case: $1" >&2
  failures=$((failures + 1))
}

for case in own_folder every_user_can_write link_to_a_folder another_users_folder; do
  rm -rf "$pictures" "$work/elsewhere"
  folder=$pictures
  case $case in
    own_folder | every_user_can_write) mkdir "$pictures" ;;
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
  ln -s "$work/target" "$folder/contact_sheet.png"
  [[ $case != another_users_folder ]] || chown -h nobody "$folder" "$folder/contact_sheet.png"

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
