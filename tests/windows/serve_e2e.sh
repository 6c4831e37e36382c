#!/usr/bin/env bash
# portico-serve.exe under Wine, fetched with Linux curl over 127.0.0.1: a file over plain HTTP,
# the same file over HTTPS (throw-away certificate) and a byte range; then, with four loops, a
# file over each of eight new connections per server (the round-robin passes every loop twice).
# Usage: tests/windows/serve_e2e.sh BUILD_DIR   (the Windows build, with its wine-run.sh)
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$build/portico.dll" "$build/examples/"
mkdir -p "$work/www"
printf 'hello from windows\n' >"$work/www/hello.txt"
head -c 200000 /dev/urandom >"$work/www/blob.bin"
# Ports: ranges of the Windows block of PORTICO_TEST_PORT_BASE (scripts/ports.sh); the server
# takes the first free port of each and prints the URLs it got.
source "$(dirname "$0")/../../scripts/ports.sh"
block=$(port_block windows)
"$build/wine-run.sh" "$build/examples/portico-serve.exe" --loops 4 --port "$block-$((block + 29))" \
  --tls-port "$((block + 30))-$((block + 59))" --tls-self-signed "$work/www" >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  grep -q 'Press Ctrl-C' "$work/serve.log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
url=$(tr -d '\r' <"$work/serve.log" | grep -Eo 'http://[0-9.]+:[0-9]+/' | head -n 1 || true)
tls_url=$(tr -d '\r' <"$work/serve.log" | grep -Eo 'https://[0-9.]+:[0-9]+/' | head -n 1 || true)
if [ -z "$url" ] || [ -z "$tls_url" ]; then
  echo "FAIL: portico-serve.exe did not start"
  cat "$work/serve.log"
  exit 1
fi
port=${url##*:}; port=${port%/}
tls_port=${tls_url##*:}; tls_port=${tls_port%/}
fail=0
check() {
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1 (got '$2', wanted '$3')"; fail=1; fi
}
check "plain file" "$(curl -s -m 5 "http://127.0.0.1:$port/hello.txt" || true)" "hello from windows"
check "https file" "$(curl -sk -m 5 "https://127.0.0.1:$tls_port/hello.txt" || true)" "hello from windows"
want=$(head -c 2000 "$work/www/blob.bin" | tail -c 1000 | od -An -tx1 | tr -d ' \n')
got=$(curl -s -m 5 -r 1000-1999 "http://127.0.0.1:$port/blob.bin" | od -An -tx1 | tr -d ' \n' || true)
check "range 1000-1999" "$got" "$want"
check "whole file size" "$(curl -s -m 10 -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/blob.bin" || true)" 200000
sizes="" tls_sizes=""
for _ in $(seq 1 8); do
  sizes+="$(curl -s -m 10 -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/blob.bin" || true) "
  tls_sizes+="$(curl -sk -m 10 -o /dev/null -w '%{size_download}' "https://127.0.0.1:$tls_port/blob.bin" || true) "
done
check "every loop, plain" "$sizes" "$(printf '200000 %.0s' $(seq 1 8))"
check "every loop, https" "$tls_sizes" "$(printf '200000 %.0s' $(seq 1 8))"
# HTTP/2 is on by default: ALPN h2 over HTTPS, h2c with prior knowledge over HTTP.
check "https is h2" "$(curl -sk -m 5 -o /dev/null -w '%{http_version} %{size_download}' "https://127.0.0.1:$tls_port/blob.bin" || true)" "2 200000"
check "h2c range" "$(curl -s -m 5 --http2-prior-knowledge -r 1000-1999 "http://127.0.0.1:$port/blob.bin" | od -An -tx1 | tr -d ' \n' || true)" "$want"
if [ $fail -ne 0 ]; then
  echo "--- portico-serve.exe output"
  cat "$work/serve.log"
  exit 1
fi
echo "serve_e2e: 8 passed, 0 failed"
