#!/usr/bin/env bash
# Builds every benchmark in Release in its own folder (build-bench/) and runs each; each prints its
# figures and ratios, none asserts a time.
#   scripts/bench.sh              build, then run every benchmark
#   scripts/bench.sh --build-only build only (CI keeps the Release build free of warnings with it)
# QS_WERROR=ON turns warnings into errors. The folder's cache never decides it: every run says it.
set -euo pipefail
cd "$(dirname "$0")/.."

run=yes
case "${1:-}" in
  --build-only) run=no ;;
  "") ;;
  *) echo "unknown option: $1" >&2; exit 2 ;;
esac

scripts/install-deps.sh

dir=build-bench
# Tests stay configured because some benchmarks drive the test fixtures (Xvfb, the Qt chat window);
# only the benchmarks and what they need are built.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_BENCH=ON -DQS_BUILD_TESTS=ON \
  -DQS_WERROR="${QS_WERROR:-OFF}"
targets=()
for src in bench/*_bench.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
[ "$run" = yes ] || exit 0

for b in "$dir"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
