#!/usr/bin/env bash
# The CI-sized reliability runs, called by scripts/test.sh after its two builds: each fuzz target
# for 30 s (ASan+UBSan), then the ThreadSanitizer build of the threading tests with the soak at TSan
# size.  The soak and the hostile-peer tests themselves already ran as ctest entries of both builds.
# Valgrind (scripts/valgrind.sh, about four more minutes) runs only with PORTICO_CI_VALGRIND=1.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
scripts/fuzz.sh "${PORTICO_FUZZ_SECONDS:-30}"
scripts/tsan.sh
if [ "${PORTICO_CI_VALGRIND:-0}" = 1 ]; then
  scripts/valgrind.sh
fi
echo "=== ci-extra: done in $(( $(date +%s) - start )) s"
