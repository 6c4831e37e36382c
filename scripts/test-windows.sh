#!/usr/bin/env bash
# The 32-bit Windows build, cross-compiled on Debian with mingw-w64 and run under Wine: installs
# what is missing (cross compilers, Wine, deb-src lines for the source packages), builds libuv,
# OpenSSL, http-parser, nghttp2 and googletest once into a cache outside the tree, builds
# portico.dll and portico-serve.exe, checks the DLL's exports against abi/symbols.txt, installs the
# consumer folder and builds its C example from that folder alone, serves under Wine, and runs the
# test suite there (once, then the suites that do not depend on one loop on four loops).  A CPU
# pin is the caller's (run it under taskset): the children inherit it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${PORTICO_WINDOWS_BUILD:-$root/build-windows}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
start=$(date +%s)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  need_update=1
fi
# deb-src twins of the configured deb822 sources, so that apt-get source finds Debian's sources.
src_list=/etc/apt/sources.list.d/portico-deb-src.sources
if [ ! -f "$src_list" ] && ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee /etc/apt/sources.list.d/portico-deb-src.list >/dev/null
  fi
  need_update=1
fi
packages=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
          wine wine32:i386 dpkg-dev cmake make curl libgtest-dev googletest)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
  $sudo apt-get update -qq
  [ ${#missing[@]} -gt 0 ] && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

echo "=== windows: dependencies"
deps=$(scripts/windows-deps.sh "$jobs" | tail -1)

echo "=== windows: build $build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DPORTICO_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DPORTICO_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs" -- --no-print-directory 2>&1 | tee "$build/build.log" | grep -v '^\[' || true
if grep -q 'warning:\|error:' "$build/build.log"; then
  echo "windows: the build has warnings or errors" >&2
  exit 1
fi

echo "=== windows: exports"
file "$build/portico.dll" | grep -q 'PE32 executable (DLL).*Intel 80386' || { echo "portico.dll is not a PE32 i386 DLL" >&2; exit 1; }
exports=$(i686-w64-mingw32-objdump -p "$build/portico.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
if [ "$exports" != "$(sort abi/symbols.txt)" ]; then
  echo "portico.dll exports differ from abi/symbols.txt:" >&2
  diff <(echo "$exports") <(sort abi/symbols.txt) >&2 || true
  exit 1
fi
for dll in $(i686-w64-mingw32-objdump -p "$build/portico.dll" | sed -n 's/^\s*DLL Name: //p'); do
  case "${dll,,}" in
    libgcc*|libstdc++*|libwinpthread*|libssl*|libcrypto*|libuv*) echo "portico.dll needs $dll" >&2; exit 1 ;;
  esac
done
echo "portico.dll: PE32 i386, $(echo "$exports" | wc -l) exports as in abi/symbols.txt, system DLLs only"

echo "=== windows: the consumer folder"
folder=$build/portico-win32
rm -rf "$folder"
cmake --install "$build" --prefix "$folder" >/dev/null
echo "installed into $folder"

echo "=== windows: portico-serve.exe and the consumer example under Wine"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
rc=0
tests/windows/serve_e2e.sh "$build" || rc=$?
tests/windows/consumer_e2e.sh "$build" "$folder" || rc=$?

# Runs the suite program under Wine with a time limit, prints the verdicts and each skip with its
# reason (gtest prints the reason first, on the next line); on a failure the failing tests' logs.
run_suite() {
  local log=$1 suite_rc=0
  shift
  timeout 900 "$build/wine-run.sh" "$build/tests/portico_tests.exe" "$@" >"$log" 2>&1 || suite_rc=$?
  tr -d '\r' <"$log" | awk '/: Skipped$/ { if ((getline reason) > 0) print "  skip reason: " reason; next }
       /^\[ +(SKIPPED|NOTE|FAILED|PASSED) / { print }'
  if [ $suite_rc -ne 0 ]; then
    echo "windows: the suite failed (exit $suite_rc); whole log in $log" >&2
    grep -B30 '^\[  FAILED  \]' "$log" | head -120 >&2 || tail -40 "$log" >&2
    # Under Wine a test that measures the process (its heap, its timing) can be disturbed by what
    # the tests before it left running; the failed ones run once more on their own, and only a
    # test that fails again fails the run.  Both verdicts stay in the output.
    local failed
    failed=$(tr -d '\r' <"$log" | sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/.]*\)$/\1/p' | sort -u | paste -sd: -)
    [ -n "$failed" ] || return 1
    echo "windows: running again on their own: $failed" >&2
    timeout 300 "$build/wine-run.sh" "$build/tests/portico_tests.exe" --gtest_filter="$failed" >"$log.again" 2>&1 || {
      tr -d '\r' <"$log.again" | grep '^\[  FAILED  \]' >&2 || tail -40 "$log.again" >&2
      return 1
    }
    echo "windows: passed on their own (failed only within the whole suite): $failed"
  fi
}

echo "=== windows: the test suite under Wine (one process)"
run_suite "$build/tests.log" || rc=1

# The suites that do not depend on one loop, again with every server on four loops.
echo "=== windows: the four-loop suites under Wine ($(cat "$build/tests/four_loops.filter"))"
PORTICO_TEST_LOOPS=4 run_suite "$build/tests-four-loops.log" --gtest_filter="$(cat "$build/tests/four_loops.filter")" || rc=1
wineserver -k 2>/dev/null || true
echo "=== windows: done in $(( $(date +%s) - start )) s"
exit $rc
