#!/usr/bin/env bash
# Installs portico into a temporary prefix and builds tests/consumer against it twice: through
# find_package(portico CONFIG) and through pkg-config.  Both programs must serve a request.
# A sanitizer build cannot be linked by a plain consumer, so then a separate Release tree
# without sanitizers is configured, built and installed.
set -euo pipefail

src=${PORTICO_SOURCE_DIR:?}
bin=${PORTICO_BINARY_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/portico-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

jobs=2
prefix=$work/prefix
if [ "${PORTICO_SANITIZE:-OFF}" = "ON" ]; then
  echo "== sanitizer build: configuring a plain Release tree to install"
  cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DPORTICO_TESTS=OFF -DPORTICO_SANITIZE=OFF \
    >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
  cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
  installed_from=$work/build
else
  installed_from=$bin
fi
cmake --install "$installed_from" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

passed=0
failed=0
check() {
  local what=$1; shift
  if "$@" >"$work/check.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what"
    sed 's/^/    /' "$work/check.log"
  fi
}

libdir=$(dirname "$(find "$prefix" -name 'libportico.so' | head -n 1)")
check "header installed" test -f "$prefix/include/portico.h"
check "library installed with its SONAME link" \
  bash -c "test -L '$libdir/libportico.so' && test -e '$libdir/libportico.so.1' && ls '$libdir'/libportico.so.1.* >/dev/null"
check "SONAME is libportico.so.1" bash -c "readelf -d '$libdir/libportico.so' | grep -q 'SONAME.*\\[libportico.so.1\\]'"
check "CMake package installed" test -f "$libdir/cmake/portico/portico-config.cmake"
check "pkg-config file installed" test -f "$libdir/pkgconfig/portico.pc"
check "pkg-config file names the install prefix" grep -qx "prefix=$prefix" "$libdir/pkgconfig/portico.pc"
check "portico-serve installed and runs from the prefix" "$prefix/bin/portico-serve" --version

# Ports for the two consumers: ranges of this script's block of PORTICO_TEST_PORT_BASE, each
# server on the first free port of its range.
source "$src/scripts/ports.sh"
base=$(port_block consumer_install)

echo "== consumer through find_package"
check "CMake consumer configures" cmake -S "$src/tests/consumer" -B "$work/cmake-consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
check "CMake consumer builds" cmake --build "$work/cmake-consumer"
check "CMake consumer serves a request" timeout 20 "$work/cmake-consumer/consumer" "$base" $((base + 49))

echo "== consumer through pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
check "pkg-config knows portico" pkg-config --exists portico
check "pkg-config does not leak private dependencies" \
  bash -c "! pkg-config --libs portico | grep -Eq -- '-l(ssl|crypto|http_parser)'"
# shellcheck disable=SC2046
check "pkg-config consumer builds" cc -std=c99 -Wall -Wextra -Werror -o "$work/pc-consumer" \
  "$src/tests/consumer/consumer.c" $(pkg-config --cflags --libs portico) -lpthread \
  -Wl,-rpath,"$(pkg-config --variable=libdir portico)"
check "pkg-config consumer serves a request" timeout 20 "$work/pc-consumer" $((base + 50)) $((base + 99))

echo "consumer_install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
