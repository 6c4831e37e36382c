#!/usr/bin/env bash
# Installs what is missing, then builds and tests twice: Debug with ASan+UBSan, and Release; then
# the Windows build under Wine (scripts/test-windows.sh) unless PORTICO_SKIP_WINDOWS=1.
# Any failure exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

scripts/install-deps.sh

run_build() {
  local dir=$1; shift
  echo "=== build $dir ($*)"
  cmake -S "$root" -B "$root/$dir" "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs" -- --no-print-directory
  echo "=== test $dir"
  (cd "$root/$dir" && ctest --output-on-failure -j 2 --timeout 300)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_build build-asan -DCMAKE_BUILD_TYPE=Debug -DPORTICO_SANITIZE=ON
run_build build-release -DCMAKE_BUILD_TYPE=Release
if [ -x scripts/ci-extra.sh ]; then
  scripts/ci-extra.sh
fi
# The 32-bit Windows DLL, cross-built and run under Wine (PORTICO_SKIP_WINDOWS=1 leaves it out).
if [ "${PORTICO_SKIP_WINDOWS:-0}" != 1 ]; then
  scripts/test-windows.sh
fi
echo "=== all tests passed"
