#!/usr/bin/env bash
# Scans portico-serve's HTTPS port with testssl.sh, as a public server would be scanned, and
# prints testssl's findings by severity and every finding above LOW.  Not part of CI (about two
# minutes).  Usage: scripts/tls-scan.sh [BUILD_DIR]   (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
scripts/install-deps.sh --scan >/dev/null
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target portico-serve >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/portico-tls-scan.XXXXXX")
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/root" && echo hello > "$work/root/index.html"
source scripts/ports.sh  # PORTICO_TEST_PORT_BASE
block=$(port_block tls_scan)
"$build/examples/portico-serve" --addr 127.0.0.1 --port "$block-$((block + 49))" \
  --tls-port "$((block + 50))-$((block + 99))" --tls-self-signed \
  "$work/root" > "$work/serve.log" 2>&1 &
serve_pid=$!
url=
for _ in $(seq 50); do
  url=$(grep -o 'https://127.0.0.1:[0-9]*' "$work/serve.log" || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "tls-scan: portico-serve did not start"; cat "$work/serve.log"; exit 1; }
echo "tls-scan: testssl on ${url#https://}"
timeout 600 testssl --quiet --color 0 --warnings off --jsonfile "$work/out.json" "${url#https://}" \
  > "$work/out.txt" 2>&1 || true
python3 - "$work/out.json" <<'PY'
import collections, json, sys
findings = json.load(open(sys.argv[1]))
order = ["CRITICAL", "HIGH", "MEDIUM", "LOW", "WARN", "OK", "INFO"]
count = collections.Counter(f["severity"] for f in findings)
print("severities: " + ", ".join(f"{s} {count[s]}" for s in order if count[s]))
for f in findings:
    if f["severity"] in ("CRITICAL", "HIGH", "MEDIUM"):
        print(f"  {f['severity']:8} {f['id']}: {f['finding']}")
PY
grep -E "ALPN|server cipher order|Session Ticket|LUCKY13|Renegotiation|Offered protocols|TLS 1" "$work/out.txt" || true
