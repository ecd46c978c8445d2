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
shopt -s nullglob
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  # A target whose peer input can be larger says so in fuzz/<name>.max_len.
  max_len=65536
  [ -f "fuzz/$name.max_len" ] && max_len=$(cat "fuzz/$name.max_len")
  echo "== $name: $runs runs, inputs up to $max_len bytes"
  "$dir/fuzz/$name" -runs="$runs" -max_total_time=120 -rss_limit_mb=4096 -max_len="$max_len" "$work"
  rm -rf "$work"
done
echo "fuzz targets passed"
