#!/usr/bin/env bash
# Runs make targets beside two CPU hogs, as on a contributor's machine busy with a build: a test that
# fails only here depends on the machine's speed, not on the change under test.
#   scripts/loaded-run.sh TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."
# Its own process group, so that the hogs go with it whatever ends this script; and a time of their
# own, should the script be killed outright.
setsid stress-ng --cpu 2 --timeout 3h --quiet &
hogs=$!
trap 'kill -- -"$hogs" 2>/dev/null || :' EXIT
for target; do
  echo "== make $target beside stress-ng --cpu 2"
  make "$target"
done
