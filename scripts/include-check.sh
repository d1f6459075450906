#!/usr/bin/env bash
# clang-tidy's include cleaner (.clang-tidy) on every source file that BUILD_DIR compiles and on every
# header, each header read as a file of its own: a name whose header is not included where it is used
# fails, however the other headers happen to bring it in.
#   scripts/include-check.sh BUILD_DIR
set -euo pipefail
build=$1
cd "$(dirname "$0")/.."
[[ -f $build/compile_commands.json ]] || { echo "include-check: no $build/compile_commands.json" >&2; exit 1; }
command -v clang-tidy-22 >/dev/null || { echo "include-check: needs clang-tidy-22 (Debian: clang-tidy-22)" >&2; exit 1; }
mapfile -t headers < <(find src tests emulator bench -name '*.h' | sort)
# The tests' compiles read a precompiled header that clang-tidy, of another Clang version than the
# build's, cannot read: their commands without it, and not the header's own compile. Each file is
# then checked as it is written.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
sed -E 's/ -Xclang -include-pch -Xclang [^ ]+ -Xclang -include -Xclang [^ "]+//g' \
  "$build/compile_commands.json" >"$db/compile_commands.json"
status=0
run-clang-tidy-22 -quiet -p "$db" '^(?!.*/cmake_pch\.hxx\.cxx$)' >"$build/include-check.log" 2>&1 || status=1
# A header's compile command is taken from a source file of its folder, or of the nearest one: the
# tests' helpers have none of their own, and the one taken may not see libusb's header.
mapfile -t libusb < <(pkg-config --cflags libusb-1.0 | tr ' ' '\n' | sed -n 's/^-I/--extra-arg=-isystem/p')
clang-tidy-22 -quiet -p "$db" "${libusb[@]}" "${headers[@]}" >>"$build/include-check.log" 2>&1 || status=1
if [[ $status -ne 0 ]]; then
  grep -A3 'error:' "$build/include-check.log" >&2 || cat "$build/include-check.log" >&2
  echo "include-check: a name used without its header (above); clang-tidy-22 --fix adds it" >&2
  exit 1
fi
echo "include-check: every source file and ${#headers[@]} headers include what they use"
