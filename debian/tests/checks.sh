# What the tests check of a run of the installed tarnwick. Sourced: sets -eu and the work folder.
set -eu
work=${AUTOPKGTEST_TMP:?autopkgtest sets AUTOPKGTEST_TMP}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_status NAME WANTED GOT
expect_status() {
  [ "$3" -eq "$2" ] || fail "$1: exit status $3, not $2 (standard error: $(cat "$work/$1.err"))"
  echo "$1: exit status $3"
}

# expect_capture NAME UID: a whole run's report in $work/NAME.out, nothing on standard error, and 60
# pictures of 57,654 bytes each that belong to UID in UID's folder.
expect_capture() {
  name=$1
  uid=$2
  [ ! -s "$work/$name.err" ] || fail "$name: standard error: $(cat "$work/$name.err")"
  [ "$(head -n 1 "$work/$name.out")" = "capturing 60 frames to thermal_XXX.bmp ..." ] ||
    fail "$name: the report starts: $(head -n 1 "$work/$name.out")"
  frames=$(grep -cE '^frame [0-9]+ cnt=[0-9]+ type=[0-9]+ range=\[[0-9]+\.\.[0-9]+\]$' "$work/$name.out" || true)
  [ "$frames" -eq 60 ] && [ "$(wc -l <"$work/$name.out")" -eq 61 ] ||
    fail "$name: $frames frame lines in a report of $(wc -l <"$work/$name.out") lines"
  folder=/var/tmp/tarnwick-$uid
  [ "$(stat -c '%u %a' "$folder")" = "$uid 700" ] || fail "$name: $folder is $(stat -c '%U %a' "$folder")"
  count=0
  for picture in "$folder"/thermal_*.bmp; do
    [ "$(stat -c '%s %u' "$picture")" = "57654 $uid" ] || fail "$name: $picture is $(stat -c '%s bytes, %U' "$picture")"
    [ "$(head -c 2 "$picture")" = BM ] || fail "$name: $picture is no BMP file"
    count=$((count + 1))
  done
  [ "$count" -eq 60 ] || fail "$name: $count pictures in $folder"
  echo "$name: 60 frames reported, 60 pictures of 57654 bytes owned by uid $uid in $folder"
}
