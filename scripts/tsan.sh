#!/usr/bin/env bash
# ThreadSanitizer build of the tests that cross threads: the call channel, server start and stop,
# answers and stops from other threads (writer, status, keep-alive, bodies, files, bad calls,
# streams, tunnels, answers to refused heads), several loops per server (and the suites that
# do not depend on one loop again on four loops), the TLS
# transport's thread-pool steps, and the soak at a TSan-sized load.  Any report fails the run.
# Nothing in portico's own code is suppressed.
#
# Usage: scripts/tsan.sh [extra ctest arguments]
# Environment: PORTICO_TSAN_BUILD (build folder, default build-tsan), PORTICO_JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${PORTICO_TSAN_BUILD:-$root/build-tsan}
jobs=${PORTICO_JOBS:-2}

wanted=(test_call_channel test_server test_loops test_writer test_status test_keepalive test_body test_file_send test_file_cache test_file_headers
        test_options test_limits test_tls_transport test_https test_hostile test_soak test_expect test_connection_close
        test_bad_calls test_stream test_tunnel test_refused_answers test_h2)
tests=()
for t in "${wanted[@]}"; do
  [ -f "tests/$t.cpp" ] && tests+=("$t")
done

echo "=== tsan: build $build (${tests[*]})"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTICO_TSAN=ON -DPORTICO_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${tests[@]}" -- --no-print-directory >/dev/null

# The soak at a size TSan can carry (it slows every access down many times).
export PORTICO_SOAK_SECONDS=${PORTICO_SOAK_SECONDS:-4}
export PORTICO_SOAK_CLIENTS=${PORTICO_SOAK_CLIENTS:-24}
export PORTICO_SOAK_IDLE=${PORTICO_SOAK_IDLE:-500}
export PORTICO_SOAK_IDLE_TLS=${PORTICO_SOAK_IDLE_TLS:-40}
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=4 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"

# Each test's run on four loops too, where the suite has one (tests/CMakeLists.txt).
regex="^($(IFS='|'; echo "${tests[*]}"))(_four_loops)?\$"
echo "=== tsan: run"
(cd "$build" && ctest -R "$regex" --output-on-failure -j 2 --timeout 900 "$@")
echo "=== tsan: no report"
