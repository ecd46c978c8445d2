#!/usr/bin/env bash
# Builds every fuzz target with clang 14 and runs each for a bounded number of inputs over its seeds.
#   scripts/fuzz.sh [runs]   (default 20000 runs per target)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

runs="${1:-20000}"
dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DQS_FUZZ=ON -DQS_WERROR="${QS_WERROR:-OFF}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$dir" -j "$(nproc)"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The seed comes from the commit, so a run is repeatable: the same commit fuzzes the same inputs here
# and on CI. Outside a checkout it is 0, which libFuzzer takes as "pick one".
seed=$(( 16#$(git rev-parse --short=7 HEAD 2>/dev/null || echo 0) ))
shopt -s nullglob
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  # A target whose peer input can be larger says so in fuzz/<name>.max_len.
  max_len=65536
  [ -f "fuzz/$name.max_len" ] && max_len=$(cat "fuzz/$name.max_len")
  echo "== $name: $runs runs, inputs up to $max_len bytes, seed $seed"
  "$dir/fuzz/$name" -seed="$seed" -runs="$runs" -max_total_time=120 -rss_limit_mb=4096 -max_len="$max_len" "$work"
  rm -rf "$work"
done
echo "fuzz targets passed"
