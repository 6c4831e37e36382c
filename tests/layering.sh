#!/usr/bin/env bash
# The source folders are floors: a file may include headers of its own floor and of the floors
# below, never of one above.  src/http must not reach the TLS transport's own header either.
set -euo pipefail
cd "$PORTICO_SOURCE_DIR/src"

floor() {
  case $1 in
    base | platform) echo 1 ;;
    transport) echo 2 ;;
    http) echo 3 ;;
    server) echo 4 ;;
    *) echo "unknown folder src/$1: give it a floor here" >&2; exit 1 ;;
  esac
}

bad=0
for file in */*; do
  own=${file%%/*}
  own_floor=$(floor "$own")
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%\"*}
    folder=${target%%/*}
    [ "$folder" = "$target" ] && continue  # portico.h and other headers outside src/
    if [ "$(floor "$folder")" -gt "$own_floor" ]; then
      echo "$file includes $target: src/$folder is above src/$own"
      bad=1
    fi
    if [ "$own" = http ] && [ "$target" = transport/tls.h ]; then
      echo "$file includes $target: HTTP works through the transport table, not TLS itself"
      bad=1
    fi
  done < <(grep '^#include "' "$file" || true)
done
[ $bad = 0 ] && echo "every include looks down or across"
exit $bad
