#!/usr/bin/env bash
# load.sh: runs a command beside a made load, one busy task per core (LOAD_TASKS to change it),
# which end with the command; the command's exit status is the script's. It finds tests that
# rely on timing they do not control, e.g. from a build folder:
#
#   ../../scripts/load.sh ctest -j"$(nproc)" --output-on-failure
set -euo pipefail
tasks=${LOAD_TASKS:-$(nproc)}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
for _ in $(seq "$tasks"); do
  (while :; do :; done) &
  pids+=("$!")
done
status=0
"$@" || status=$?
exit "$status"
