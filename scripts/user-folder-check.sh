#!/usr/bin/env bash
# The end-to-end tests of a build that names no picture folder, as a user's build does, leave the
# user's own picture folder, /var/tmp/tarnwick-<uid>, as it was: absent if it was absent, otherwise the
# same names with the same contents. Only reads the folder; never writes into it.
#   scripts/user-folder-check.sh BUILD_DIR
set -euo pipefail
build=$1
folder=/var/tmp/tarnwick-$(id -u)

# The test preset's flags, so that its compiles come from ccache, but with no folder named. Only the
# programs of the end-to-end tests: the others' compiles use a precompiled header of the tree's own,
# which ccache cannot share between trees.
cmake --preset test -B "$build" -DTARNWICK_OUTPUT_DIR= >/dev/null
cmake --build "$build" -j "$(nproc)" --target e2e_test emulator_runs_test >/dev/null

state() {
  if [[ ! -e "$folder" ]]; then
    echo "absent"
  else
    (cd "$folder" && ls -lA --time-style=full-iso && find . -maxdepth 1 -type f -readable -exec sha256sum {} + | sort)
  fi
}
before=$(state)
# Four a core: the end-to-end tests mostly wait on the emulated camera.
(cd "$build" && ctest -L e2e -j "$((4 * $(nproc)))" --output-on-failure)
after=$(state)
if [[ "$before" != "$after" ]]; then
  echo "the end-to-end tests changed $folder:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
echo "$folder untouched by the end-to-end tests of a build that names no picture folder"
