#!/usr/bin/env bash
# Copies the source tree as it is now into DEST (made when missing): committed or not, but neither the
# build folders nor what git ignores; files deleted in the tree stay out. Outside a checkout (a source
# tarball), everything but the build folders.
#   scripts/copy-tree.sh DEST
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
mkdir -p "$dest"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [[ -e "$top/$file" ]] && printf '%s\0' "$file"; done |
    tar -C "$top" --null -T - -cf - | tar -C "$dest" -xf -
else
  tar -C "$top" --exclude-vcs --exclude='./build*' -cf - . | tar -C "$dest" -xf -
fi
