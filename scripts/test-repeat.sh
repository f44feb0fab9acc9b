#!/usr/bin/env bash
# test-repeat.sh [--dev N] [--tsan N] [--win N] [-R REGEX]: runs the dev suite N times (30 by
# default), the thread-sanitizer suite (its tsan-labelled tests) N times (5), and, when asked,
# the Windows suite under Wine N times (0), each run beside a CPU load of half the cores
# (scripts/load.sh: busy processes started and ended by their ids). -R keeps the tests whose
# CTest name matches REGEX (a module, e.g. "yamux|client_proxy"), and GTEST_FILTER, when set,
# the test cases of those.
#
# At the end it prints each test that failed with the number of runs it failed in and the output
# of its first failure, and exits non-zero when any failed. The builds must exist (make dev tsan,
# and make windows for --win): `make test-repeat` builds them first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dev_runs=30
tsan_runs=5
win_runs=0
regex=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --dev) dev_runs=$2; shift 2 ;;
    --tsan) tsan_runs=$2; shift 2 ;;
    --win) win_runs=$2; shift 2 ;;
    -R) regex=$2; shift 2 ;;
    *) echo "usage: test-repeat.sh [--dev N] [--tsan N] [--win N] [-R REGEX]" >&2; exit 2 ;;
  esac
done
jobs=$(nproc)
half=$(( jobs / 2 > 0 ? jobs / 2 : 1 ))
# The whole run goes beside the load, which ends with it.
if [[ -z ${QEV_REPEAT_UNDER_LOAD:-} ]]; then
  QEV_REPEAT_UNDER_LOAD=1 LOAD_TASKS=$half exec "$root/scripts/load.sh" "$0" --dev "$dev_runs" \
    --tsan "$tsan_runs" --win "$win_runs" ${regex:+-R "$regex"}
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/qev-repeat.XXXXXX")
echo "test-repeat: dev x$dev_runs, tsan x$tsan_runs, windows x$win_runs, beside $half busy" \
  "processes; reports in $out"

filter=()
[[ -n $regex ]] && filter=(-R "$regex")

# One ctest run: its JUnit report goes to $out/<suite>-<run>.xml, its output to .log.
run_ctest() {
  local suite=$1 run=$2 build=$3
  shift 3
  local status=0
  (cd "$build" && ctest -j "$jobs" "${filter[@]}" "$@" --test-output-size-failed 8000000 \
    --output-junit "$out/$suite-$run.xml" \
    >"$out/$suite-$run.log" 2>&1) || status=$?
  echo "test-repeat: $suite run $run: $(grep -E 'tests passed|tests failed' \
    "$out/$suite-$run.log" | tail -n 1) (exit $status)"
}

for ((i = 1; i <= dev_runs; i++)); do run_ctest dev "$i" "$root/build/dev"; done
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for ((i = 1; i <= tsan_runs; i++)); do run_ctest tsan "$i" "$root/build/tsan" -L tsan; done
unset TSAN_OPTIONS
for ((i = 1; i <= win_runs; i++)); do
  status=0
  CTEST_ARGS="${filter[*]} --output-junit $out/win-$i.xml" \
    "$root/scripts/wine-test.sh" "$root/build/windows" "$jobs" >"$out/win-$i.log" 2>&1 ||
    status=$?
  echo "test-repeat: windows run $i: $(grep -E 'tests passed|tests failed' "$out/win-$i.log" |
    tail -n 1) (exit $status)"
  # The .exe's end-to-end run writes no report: its failure is kept as a log of its own.
  if [[ $status -ne 0 ]] && ! grep -q 'tests failed out of' "$out/win-$i.log"; then
    cp "$out/win-$i.log" "$out/win-$i.e2e.log"
  fi
done

exec python3 "$root/scripts/test_repeat_report.py" "$out"
