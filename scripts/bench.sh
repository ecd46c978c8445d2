#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures and ratios, none asserts a time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
for b in build/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
