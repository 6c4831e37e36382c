#!/usr/bin/env bash
# The embedding examples as a user meets them: the C block of the README's "Embedding, in C" and
# examples/hello/hello.c must compile without a warning against portico.h (the latter as C89 and
# as C++ too), call nothing of libuv (portico.dll does not export it), and link with the library;
# hello then serves over 127.0.0.1 (curl) until GET /quit ends it with status 0.
set -euo pipefail
src=${PORTICO_SOURCE_DIR:?}
bin=${PORTICO_BINARY_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/portico-examples.XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $1"; }
expect() { if [ "$2" = "$3" ]; then ok; else bad "$1: got [$2], wanted [$3]"; fi; }

# The block between the heading's first ```c line and the next ``` line, exactly as printed.
awk '/^## Embedding, in C/ { in_section = 1 } in_section && /^```c$/ { copying = 1; next }
     copying && /^```$/ { exit } copying { print }' "$src/README.md" >"$work/readme.c"
[ -s "$work/readme.c" ] || { echo "FAIL: no C block under the README's 'Embedding, in C'"; exit 1; }

sanitize=()
[ "${PORTICO_SANITIZE:-OFF}" = "ON" ] && sanitize=(-fsanitize=address,undefined)
flags=(-Wall -Wextra -pedantic -Werror -I"$src/include" $(pkg-config --cflags libuv))
link=(-L"$bin" -lportico -Wl,-rpath,"$bin" -lpthread)

for example in "$work/readme.c" "$src/examples/hello/hello.c"; do
  name=$(basename "$example" .c)
  calls=$(grep -Eo '\buv_[a-z0-9_]+[[:space:]]*\(' "$example" | sort -u | tr '\n' ' ' || true)
  expect "$name calls no libuv function" "$calls" ""
  if cc -std=c99 -D_POSIX_C_SOURCE=200809L "${flags[@]}" "${sanitize[@]}" -o "$work/$name" "$example" "${link[@]}" \
       >"$work/$name.log" 2>&1; then
    ok
  else
    bad "$name does not build"; sed 's/^/    /' "$work/$name.log"
  fi
done
for std in "-std=c89 -D_XOPEN_SOURCE=700" "-x c++ -std=c++17"; do
  # shellcheck disable=SC2086
  if ${CC:-cc} $std "${flags[@]}" -fsyntax-only "$src/examples/hello/hello.c" >"$work/std.log" 2>&1; then
    ok
  else
    bad "hello.c does not compile with $std"; sed 's/^/    /' "$work/std.log"
  fi
done

# hello serves on ports of this script's block of PORTICO_TEST_PORT_BASE.
source "$src/scripts/ports.sh"
block=$(port_block embedding_examples)
if [ -x "$work/hello" ]; then
  "$work/hello" "$block" $((block + 99)) >"$work/hello.out" 2>&1 &
  pid=$!
  url=""
  for _ in $(seq 1 100); do
    url=$(grep -Eo 'http://[0-9.]+:[0-9]+/' "$work/hello.out" | head -n 1 || true)
    [ -n "$url" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$url" ]; then
    expect "GET /" "$(curl -s -m 5 "$url" || true)" "hello from portico"
    expect "GET / with X-Name" "$(curl -s -m 5 -H 'X-NAME:  Linux ' "$url" || true)" "hello, Linux"
    expect "HEAD /" "$(curl -s -m 5 -I "$url" | tr -d '\r' | grep -i '^content-length' || true)" "Content-Length: 19"
    expect "DELETE /" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -X DELETE "$url" || true)" 405
    expect "GET /quit" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "${url}quit" || true)" 200
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rc=0
    if kill -0 "$pid" 2>/dev/null; then
      bad "hello still runs after /quit"
    else
      wait "$pid" || rc=$?
      pid=""
      expect "hello's exit status after /quit" "$rc" 0
    fi
  else
    bad "hello did not start"; sed 's/^/    /' "$work/hello.out"
  fi
fi
echo "embedding_examples: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
