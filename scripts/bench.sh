#!/usr/bin/env bash
# bench.sh: runs every benchmark binary of the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t benches < <(find build/release/bench -maxdepth 1 -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
[[ ${#benches[@]} -eq 0 ]] && { echo "bench: none built"; exit 0; }
for b in "${benches[@]}"; do
  # The tunnel benchmark sets up its SSH forward first and takes no benchmark flags.
  [[ $(basename "$b") == bench_tunnel_bench ]] && continue
  # The flood benchmark runs alone (make bench-flood): it holds thousands of connections.
  [[ $(basename "$b") == bench_flood_bench ]] && continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true "$@"
done
if [[ -x build/release/bench/bench_tunnel_bench ]]; then
  echo "== bench_tunnel_bench"
  scripts/bench-tunnel.sh
fi
