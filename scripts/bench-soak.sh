#!/usr/bin/env bash
# bench-soak.sh: the soak benchmark of the release build (bench/soak_bench.cpp): one tunnel under
# game-like UDP, new TCP connections, bulk transfers and relay restarts for a number of minutes,
# with the client's memory, threads, descriptors and CPU sampled every 10 s and its targets at the
# end. Not part of `make test`.
#
#   scripts/bench-soak.sh [MINUTES]    (20 by default; SOAK_MINUTES too)
#
# QEVC_RUN_BIN names another client program to soak (for a run of an earlier build).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${BENCH_SOAK_BIN:-build/release/bench/bench_soak_bench}
[[ -x $bench ]] || { echo "bench-soak: $bench is not built (make bench-soak builds it)"; exit 1; }
minutes=${1:-${SOAK_MINUTES:-20}}
[[ $minutes =~ ^[0-9]+$ && $minutes -ge 1 ]] || { echo "bench-soak: minutes must be a whole number, at least 1"; exit 2; }
exec "$bench" --minutes="$minutes"
