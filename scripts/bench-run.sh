#!/usr/bin/env bash
# Whole runs of tarnwick against the emulated camera: wall time against its floor, the tool's CPU
# time and peak memory. Three runs at each pace.
#   scripts/bench-run.sh BUILD_DIR
set -euo pipefail
build=$1
echo
echo "whole runs against the emulated camera (floor: 1.2 s of pauses + 60 frame periods):"
printf '  %-10s %-8s %9s %9s %10s %12s\n' pace run wall floor "tool CPU" "tool peak"
for fps in 25 0; do
  floor=$(awk -v f="$fps" 'BEGIN { printf "%.2f", 1.2 + (f > 0 ? 60 / f : 0) }')
  for run in 1 2 3; do
    times=$("$build/tarnwick-emulator" --fps "$fps" -- /usr/bin/time -f '%e %U %S %M' "$build/tarnwick" 2>&1 >/dev/null |
            tail -n 1)
    read -r wall user sys rss <<<"$times"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    label=$([[ $fps -eq 0 ]] && echo fastest || echo "$fps fps")
    printf '  %-10s %-8s %8ss %8ss %9ss %9s KB\n' "$label" "$run" "$wall" "$floor" "$cpu" "$rss"
  done
done
