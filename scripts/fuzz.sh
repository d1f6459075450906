#!/usr/bin/env bash
# Runs the capture fuzzer for SECONDS from the seed corpus, and prints what it reached. Fails if the
# fuzzer found anything (the input that did it is left as BUILD_DIR/crash-*).
#   scripts/fuzz.sh BUILD_DIR SECONDS
set -uo pipefail
build=$1
seconds=$2
mkdir -p "$build/corpus"
cp -n tests/fuzz/corpus/* "$build/corpus/"
log="$build/fuzz.log"
"$build/capture_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/" \
  "$build/corpus" >"$log" 2>&1 &
fuzzer=$!
# The target removes its scratch folder when it ends normally; libFuzzer ends on Ctrl-C without
# letting it, so the folder goes here too.
# Signalled only while it has not been waited for: after that its id may be another process's.
running=true
cleanup() {
  if $running; then kill "$fuzzer" 2>/dev/null && wait "$fuzzer" 2>/dev/null; fi
  rm -rf /dev/shm/tarnwick-fuzz-"$fuzzer" /dev/shm/tarnwick-fuzz-"$fuzzer".report
}
trap cleanup EXIT
trap 'exit 130' INT TERM
wait "$fuzzer"
status=$?
running=false
grep -aE 'INITED|DONE|^stat::' "$log"
if [[ $status -ne 0 ]]; then
  tail -n 40 "$log"
  echo "the fuzzer found a fault (status $status); see $log" >&2
fi
exit "$status"
