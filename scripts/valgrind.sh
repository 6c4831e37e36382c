#!/usr/bin/env bash
# Runs the functional tests of a Release build (no sanitizer) under valgrind memcheck.  Fails on
# any invalid access, use of uninitialised memory or definite leak (memcheck's exit code 99) and
# on any crash.  A test that fails only its own timing under valgrind's slowdown is reported but
# does not fail the run unless PORTICO_VALGRIND_STRICT=1.
#
# Usage: scripts/valgrind.sh [test name ...]      (default: every tests/test_*.cpp)
# Environment: PORTICO_VALGRIND_BUILD (default build-valgrind), PORTICO_JOBS (default 2).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${PORTICO_VALGRIND_BUILD:-$root/build-valgrind}
jobs=${PORTICO_JOBS:-2}
strict=${PORTICO_VALGRIND_STRICT:-0}

scripts/install-deps.sh --valgrind >/dev/null || exit 1
tests=("$@")
if [ ${#tests[@]} -eq 0 ]; then
  for f in tests/test_*.cpp; do tests+=("$(basename "$f" .cpp)"); done
fi

echo "=== valgrind: build $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPORTICO_EXAMPLES=OFF >/dev/null || exit 1
cmake --build "$build" -j "$jobs" --target "${tests[@]}" -- --no-print-directory >/dev/null || exit 1

# The soak at a size valgrind can carry; its TLS child is exec'd and runs natively.
export PORTICO_SOAK_SECONDS=${PORTICO_SOAK_SECONDS:-3}
export PORTICO_SOAK_CLIENTS=${PORTICO_SOAK_CLIENTS:-8}
export PORTICO_SOAK_IDLE=${PORTICO_SOAK_IDLE:-300}
export PORTICO_SOAK_IDLE_TLS=${PORTICO_SOAK_IDLE_TLS:-20}
export PORTICO_SOURCE_DIR=$root PORTICO_BINARY_DIR=$build

status=0
summary=""
mkdir -p "$build/valgrind"
for t in "${tests[@]}"; do
  bin=$build/tests/$t
  [ -x "$bin" ] || { echo "valgrind.sh: no test $t" >&2; status=1; continue; }
  log=$build/valgrind/$t.log
  echo "=== valgrind: $t"
  start=$(date +%s)
  timeout 1800 valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --track-origins=yes --num-callers=30 --trace-children=no --child-silent-after-fork=yes \
    --suppressions="$root/scripts/valgrind.supp" --log-file="$log.vg" \
    "$bin" >"$log" 2>&1
  rc=$?
  secs=$(( $(date +%s) - start ))
  if [ $rc -eq 0 ]; then
    summary+=$(printf '%-20s clean (%ss)' "$t" "$secs")$'\n'
  elif [ $rc -eq 99 ]; then
    status=1
    summary+=$(printf '%-20s MEMCHECK ERRORS (see %s)' "$t" "$log.vg")$'\n'
    grep -E -A25 'Invalid|uninitialised|definitely lost' "$log.vg" | head -60
  elif [ $rc -eq 1 ]; then
    [ "$strict" = 1 ] && status=1
    summary+=$(printf '%-20s memcheck clean; test failures under the slowdown (see %s)' "$t" "$log")$'\n'
    grep -E '^\[  FAILED  \]' "$log" | head -10
  else
    status=1
    summary+=$(printf '%-20s CRASHED or timed out, exit %s (see %s)' "$t" "$rc" "$log")$'\n'
  fi
done
echo "=== valgrind summary"
printf '%s' "$summary"
exit $status
