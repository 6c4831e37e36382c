#!/usr/bin/env bash
# portico-serve.exe under Wine, fetched with Linux curl over 127.0.0.1: a file over plain HTTP,
# the same file over HTTPS (throw-away certificate) and a byte range.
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
# A random port below the system's range for outgoing connections (whose ports busy tests use
# up quickly); one can still be taken by anything else on the machine, so a start that cannot
# listen is tried again on other ports.
low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
[ "$low" -gt 12002 ] 2>/dev/null || low=32768
for attempt in 1 2 3 4 5; do
  port=$((10000 + RANDOM % (low - 12000)))
  tls_port=$((port + 1))
  "$build/wine-run.sh" "$build/examples/portico-serve.exe" --port "$port" --tls-port "$tls_port" \
    --tls-self-signed "$work/www" >"$work/serve.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    grep -q 'Press Ctrl-C' "$work/serve.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'Press Ctrl-C' "$work/serve.log" && break
  grep -q 'cannot listen\|cannot serve HTTPS' "$work/serve.log" || break
  echo "serve_e2e: ports $port/$tls_port in use (attempt $attempt), trying others"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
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
if [ $fail -ne 0 ]; then
  echo "--- portico-serve.exe output"
  cat "$work/serve.log"
  exit 1
fi
echo "serve_e2e: 4 passed, 0 failed"
