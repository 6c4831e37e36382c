#!/usr/bin/env bash
# The installed Windows folder as a consumer gets it: its files (a stripped portico.dll with the
# 21 exports, both import libraries, portico.h with uv.h and uv/*.h), its C example built with
# the MinGW compiler from a copy of the folder alone (through libportico.dll.a with the example's
# Makefile, and through the MSVC import library portico.lib), then served under Wine and fetched
# with Linux curl on 127.0.0.1.
# Usage: tests/windows/consumer_e2e.sh BUILD_DIR FOLDER   (the Windows build, its installed folder)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
folder=$(cd "$2" && pwd)
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1"; fail=1; }
check() { if [ "$2" = "$3" ]; then ok "$1"; else bad "$1 (got '$2', wanted '$3')"; fi; }

for f in portico.dll libportico.dll.a portico.lib portico.def include/portico.h include/uv.h include/uv/win.h \
         include/uv/errno.h include/uv/version.h hello/hello.c hello/Makefile; do
  if [ -f "$folder/$f" ]; then ok "installed $f"; else bad "$f is missing from the folder"; fi
done
# Nothing of the dependencies' own libraries or of OpenSSL and http-parser is handed over.
extra=$(cd "$folder" && find . -type f \( -name '*.a' -o -name '*.lib' -o -name '*.dll' \) |
  grep -v '^\./\(portico\.dll\|libportico\.dll\.a\|portico\.lib\)$' || true)
check "no other libraries" "$extra" ""
check "no OpenSSL or http-parser header" "$(find "$folder/include" -name 'ssl.h' -o -name 'http_parser.h')" ""

symbols=$(sort "$src/abi/symbols.txt")
dll_exports=$(i686-w64-mingw32-objdump -p "$folder/portico.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
check "installed portico.dll exports abi/symbols.txt" "$dll_exports" "$symbols"
if i686-w64-mingw32-objdump -h "$folder/portico.dll" | grep -q '\.debug_'; then
  bad "portico.dll still has debugging sections"
else
  ok "portico.dll is stripped"
fi
[ "$(stat -c %s "$folder/portico.dll")" -lt "$(stat -c %s "$build/portico.dll")" ] && ok "smaller than the build's" ||
  bad "the installed portico.dll is not smaller than the build's"
# The MSVC import library: an import entry for each export (x86 C names carry one underscore).
lib_imports=$(i686-w64-mingw32-nm "$folder/portico.lib" 2>/dev/null | sed -n 's/^.* I __imp__//p' | sort -u)
check "portico.lib imports every export from portico.dll" "$lib_imports" "$symbols"
check "portico.def lists the exports" "$(sed -n 's/^  //p' "$folder/portico.def" | sort)" "$symbols"

# The example from a copy of the folder, away from the source and build trees.
cp -r "$folder" "$work/portico"
if make -s -C "$work/portico/hello" CC=i686-w64-mingw32-gcc-posix >"$work/make.log" 2>&1; then
  ok "the example builds from the folder with its Makefile"
else
  bad "the example does not build from the folder"; cat "$work/make.log"
fi
if grep -q 'warning' "$work/make.log"; then bad "the example builds with warnings"; cat "$work/make.log"; fi
if i686-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -pedantic -Werror -I"$work/portico/include" \
     -o "$work/portico/hello/hello-lib.exe" "$work/portico/hello/hello.c" "$work/portico/portico.lib" \
     2>"$work/lib.log"; then
  ok "the example links through portico.lib"
else
  bad "the example does not link through portico.lib"; cat "$work/lib.log"
fi
imports=$(i686-w64-mingw32-objdump -p "$work/portico/hello/hello.exe" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')
case "$imports" in
  *portico.dll*) ok "hello.exe imports portico.dll ($imports)" ;;
  *) bad "hello.exe does not import portico.dll ($imports)" ;;
esac
[ -f "$work/portico/hello/hello.exe" ] || { echo "consumer_e2e: $fail failures before the run"; exit 1; }

# Served under Wine from the copied folder, on ports of the Windows block.
source "$src/scripts/ports.sh"
block=$(port_block windows)
(cd "$work/portico/hello" && exec "$build/wine-run.sh" hello.exe $((block + 60)) $((block + 99))) \
  >"$work/hello.log" 2>&1 &
pid=$!
url=""
for _ in $(seq 1 100); do
  url=$(tr -d '\r' <"$work/hello.log" | grep -Eo 'http://[0-9.]+:[0-9]+/' | head -n 1 || true)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  bad "hello.exe did not start"; cat "$work/hello.log"; exit 1
fi
check "GET /" "$(curl -s -m 5 "$url" || true)" "hello from portico"
check "GET / with X-Name" "$(curl -s -m 5 -H 'x-name: Wine' "$url" || true)" "hello, Wine"
check "unknown path" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "${url}nope" || true)" 404
check "POST" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -d x "$url" || true)" 405
check "GET /quit" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "${url}quit" || true)" 200
rc=0
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  bad "hello.exe still runs after /quit"
else
  wait "$pid" || rc=$?
  pid=""
  check "hello.exe exit status after /quit" "$rc" 0
fi
if [ $fail -ne 0 ]; then
  echo "--- hello.exe output"
  cat "$work/hello.log"
  exit 1
fi
echo "consumer_e2e: passed"
