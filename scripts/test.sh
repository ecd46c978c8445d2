#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds every test and runs them all.
#   scripts/test.sh                   AddressSanitizer and UndefinedBehaviorSanitizer build (clang 14)
#                                     in build-asan/: the host, the tests and, beside them, the fuzz
#                                     targets (scripts/fuzz.sh runs those)
#   scripts/test.sh --tsan            ThreadSanitizer build of the tests in build-tsan/
#   scripts/test.sh --configure-only  sets up and configures build-asan/, builds and runs nothing
# QS_WERROR=ON turns warnings into errors; QS_DEBUG_INFO=OFF keeps only line tables (enough for the
# sanitizers' reports to name file and line, and far cheaper to build).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

mode=${1:-}
dir=build-asan
flags=(-DQS_WERROR="${QS_WERROR:-OFF}" -DQS_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
if [ "${QS_DEBUG_INFO:-ON}" = OFF ]; then flags+=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1); fi
case "$mode" in
  ""|--configure-only)
      # clang builds this twice as fast as g++, and libFuzzer needs it anyway.
      flags+=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DQS_SANITIZE=ON -DQS_FUZZ=ON) ;;
  --tsan)
      dir=build-tsan
      flags+=(-DQS_TSAN=ON) ;;
  *) echo "unknown option: $mode" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}"
[ "$mode" = --configure-only ] && exit 0
jobs=$(nproc)
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
