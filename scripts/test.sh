#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   ASan+UBSan build of the tests in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer build of the tests in build-tsan/
# QS_WERROR=ON turns warnings into errors; QS_DEBUG_INFO=OFF leaves debug information out of the
# normal build and keeps only line tables in the sanitizer builds (CI: it is a large part of the
# build time and nobody debugs there).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

dir=build
flags=(-DQS_WERROR="${QS_WERROR:-OFF}")
case "${1:-}" in
  --sanitize) dir=build-asan; flags+=(-DQS_SANITIZE=ON -DQS_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;&
  --tsan)     dir=build-tsan; flags+=(-DQS_TSAN=ON -DQS_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;&
  --sanitize|--tsan)
      # Line tables are enough for the sanitizers' reports to name file and line.
      if [ "${QS_DEBUG_INFO:-ON}" = OFF ]; then flags+=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1); fi ;;
  "") flags+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
      if [ "${QS_DEBUG_INFO:-ON}" = OFF ]; then
        flags+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
      else
        flags+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG")
      fi ;;
  *) echo "unknown option: $1" >&2; exit 2 ;;
esac

jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja "${flags[@]}"
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
