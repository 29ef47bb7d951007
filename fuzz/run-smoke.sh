#!/usr/bin/env bash
# run-smoke.sh BUILD_DIR: builds the libFuzzer programs with clang in BUILD_DIR
# and runs each for a few seconds (ORVEX_FUZZ_SMOKE_SECONDS, default 10). Fails
# on any crash, leak or sanitizer report.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run-smoke.sh BUILD_DIR}
secs=${ORVEX_FUZZ_SMOKE_SECONDS:-10}
"$here/build-clang.sh" "$build"
status=0
for t in core create_mp4 decrypt probes picture_order readers; do
  log=$build/fuzz-smoke-$t.log
  if ORVEX_FUZZ_BUILD=$build "$here/run" "$t" "$secs" >"$log" 2>&1; then
    echo "fuzz_$t: $(grep -a 'stat::number_of_executed_units' "$log" | awk '{print $2}') runs, $(grep -a DONE "$log" | grep -ao 'cov: [0-9]* ft: [0-9]*' | tail -1)"
  else
    echo "fuzz_$t FAILED; last lines of $log:"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
