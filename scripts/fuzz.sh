#!/usr/bin/env bash
# fuzz.sh SECONDS: runs every fuzz target of build/fuzz for SECONDS each, two at a time, starting
# from its seed corpus in fuzz/corpus/<target> when there is one. Any crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-8}
mapfile -t targets < <(find build/fuzz -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x | sort)
[[ ${#targets[@]} -eq 0 ]] && { echo "fuzz: no targets"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_one() {
  local bin=$1 name corpus
  name=$(basename "$bin")
  corpus="$work/$name"
  mkdir -p "$corpus"
  [[ -d "fuzz/corpus/$name" ]] && cp -r "fuzz/corpus/$name/." "$corpus/"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/$name-" "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name ok"
  else
    echo "fuzz: $name FAILED"; tail -n 60 "$work/$name.log"; return 1
  fi
}
export -f run_one
export seconds work
printf '%s\n' "${targets[@]}" | xargs -P 2 -I{} bash -c 'run_one "$@"' _ {}
