#!/usr/bin/env bash
# The soak (tests/test_soak.cpp) at a chosen size, in the Debug build with ASan+UBSan, so that
# leaks and memory errors show as well.
#
# Usage: scripts/soak.sh [seconds] [client threads per server] [idle connections]
#   e.g. scripts/soak.sh 600 256 10000     (defaults: 60 s, 128 threads, 10000 idle)
# Environment: PORTICO_SOAK_BUILD (default build-soak), PORTICO_JOBS (default 2); set
# PORTICO_SOAK_RELEASE=1 for a Release build instead (real memory figures, no sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export PORTICO_SOAK_SECONDS=${1:-60}
export PORTICO_SOAK_CLIENTS=${2:-128}
export PORTICO_SOAK_IDLE=${3:-10000}
jobs=${PORTICO_JOBS:-2}
if [ "${PORTICO_SOAK_RELEASE:-0}" = 1 ]; then
  build=${PORTICO_SOAK_BUILD:-$root/build-soak-release}
  flags=(-DCMAKE_BUILD_TYPE=Release)
else
  build=${PORTICO_SOAK_BUILD:-$root/build-soak}
  flags=(-DCMAKE_BUILD_TYPE=Debug -DPORTICO_SANITIZE=ON)
fi
echo "=== soak: build $build"
cmake -S "$root" -B "$build" "${flags[@]}" -DPORTICO_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target test_soak -- --no-print-directory >/dev/null
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "=== soak: ${PORTICO_SOAK_SECONDS}s, ${PORTICO_SOAK_CLIENTS} client threads per server, ${PORTICO_SOAK_IDLE} idle"
"$build/tests/test_soak"
