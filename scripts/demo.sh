#!/usr/bin/env bash
# Installs what is missing, builds portico (Release) and serves this repository with
# portico-serve on 127.0.0.1; it prints the URL.  Ctrl-C stops it.
# Usage: scripts/demo.sh [portico-serve options]   (e.g. --tls-self-signed, --port 9000)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

scripts/install-deps.sh
echo "=== building portico-serve (Release) in build-release"
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-release" -j "$jobs" --target portico-serve >/dev/null
echo "=== starting portico-serve on $root"
exec "$root/build-release/examples/portico-serve" "$@" "$root"
