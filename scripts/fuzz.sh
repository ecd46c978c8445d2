#!/usr/bin/env bash
# Builds every fuzz target in the sanitizer build of the tests (build-asan/, configured by
# scripts/test.sh) and runs each for a bounded number of inputs over its seeds, as many targets at
# once as there are cores.
#   scripts/fuzz.sh [runs]   (default 20000 runs per target)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/test.sh --configure-only
runs="${1:-20000}"
dir=build-asan
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The seed comes from the commit, so a run is repeatable: the same commit fuzzes the same inputs here
# and on CI. Outside a checkout it is 0, which libFuzzer takes as "pick one".
seed=$(( 16#$(git rev-parse --short=7 HEAD 2>/dev/null || echo 0) ))
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_target() {
  local name=$1 work max_len=65536
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  # A target whose peer input can be larger says so in fuzz/<name>.max_len.
  [ -f "fuzz/$name.max_len" ] && max_len=$(cat "fuzz/$name.max_len")
  local status=0
  (cd "$logs" && "$OLDPWD/$dir/fuzz/$name" -seed="$seed" -runs="$runs" -max_total_time=120 -rss_limit_mb=4096 \
    -max_len="$max_len" "$work") > "$logs/$name.log" 2>&1 || status=$?
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    cat "$logs/$name.log"
    echo "== $name FAILED (exit $status, seed $seed, $runs runs, inputs up to $max_len bytes)"
    return 1
  fi
  echo "== $name: $runs runs passed, inputs up to $max_len bytes, seed $seed"
}
export -f run_target
export dir runs seed logs

printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_target {}'
echo "fuzz targets passed"
