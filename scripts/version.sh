#!/usr/bin/env bash
# Prints the project's version, as CMakeLists.txt gives it.
set -euo pipefail
sed -n 's/^project(tarnwick VERSION \([0-9][0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt"
