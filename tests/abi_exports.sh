#!/usr/bin/env bash
# The shared library exports exactly the functions listed in abi/symbols.txt.
set -euo pipefail
lib=$(ls "$PORTICO_BINARY_DIR"/libportico.so.* | head -n 1)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[A-Za-z]$/ && $2 != "A" {print $3}' | sort)
expected=$(sort "$PORTICO_SOURCE_DIR/abi/symbols.txt")
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from abi/symbols.txt:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) exported functions, as listed"
