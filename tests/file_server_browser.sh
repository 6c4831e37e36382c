#!/usr/bin/env bash
# portico-serve in a real browser: headless Chromium loads a page that links a stylesheet, an SVG
# image and a module script (all three refused by the browser when typed wrongly), and must
# render with all three applied; a second load with the same profile must not download them again
# (the access log shows 304s, or no request at all).  Over HTTPS a page must come over h2, and so
# must a resource it fetches.  Every run of the browser is bounded.
set -uo pipefail

serve=${PORTICO_BINARY_DIR:?}/examples/portico-serve
[ -x "$serve" ] || { echo "portico-serve not built at $serve"; exit 1; }
if ! command -v chromium >/dev/null; then
  bash "${PORTICO_SOURCE_DIR:?}/scripts/install-deps.sh" || { echo "chromium missing and not installable"; exit 1; }
fi

source "${PORTICO_SOURCE_DIR:?}/tests/support/e2e.sh" file_server_browser

root=$work/root
mkdir -p "$root"
cat >"$root/index.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="style.css"></head>
<body><img id="pic" src="pic.svg"><p id="result">not run</p>
<script type="module" src="app.mjs"></script></body></html>
EOF
printf 'body { background-color: rgb(0, 128, 0); }\n' >"$root/style.css"
printf '<svg xmlns="http://www.w3.org/2000/svg" width="37" height="11"><rect width="37" height="11" fill="red"/></svg>\n' \
  >"$root/pic.svg"
cat >"$root/app.mjs" <<'EOF'
function report() {
  const img = document.getElementById("pic");
  document.getElementById("result").textContent =
    "css=" + getComputedStyle(document.body).backgroundColor + " svg=" + img.naturalWidth + "x" + img.naturalHeight;
}
if (document.readyState === "complete") report(); else window.addEventListener("load", report);
EOF

# Over HTTPS the page reports the protocol of its own load and of a resource it fetches.
cat >"$root/proto.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"></head><body><p id="result">not run</p>
<script>
fetch("style.css", {cache: "no-store"}).then(r => r.text()).then(() => {
  const nav = performance.getEntriesByType("navigation")[0].nextHopProtocol;
  const res = performance.getEntriesByType("resource").find(e => e.name.endsWith("/style.css"));
  document.getElementById("result").textContent = "page=" + nav + " fetch=" + (res ? res.nextHopProtocol : "none");
}, e => { document.getElementById("result").textContent = "fetch failed: " + e; });
</script></body></html>
EOF

source "${PORTICO_SOURCE_DIR:?}/scripts/ports.sh"  # PORTICO_TEST_PORT_BASE
base=$(port_block file_server_browser)
"$serve" --port "$base-$((base + 49))" --tls-self-signed --tls-port "$((base + 50))-$((base + 99))" "$root" >"$work/serve.out" 2>"$work/serve.err" &
spid=$!
for _ in $(seq 1 100); do grep -q '^Press Ctrl-C' "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
url=$(grep -Eo 'http://[0-9.]+:[0-9]+/' "$work/serve.out" | head -n 1)
tls_url=$(grep -Eo 'https://[0-9.]+:[0-9]+/' "$work/serve.out" | head -n 1)
[ -n "$url" ] && [ -n "$tls_url" ] || { echo "FAIL: portico-serve did not start"; cat "$work/serve.err"; exit 1; }

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile" --virtual-time-budget=5000)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
browse() { timeout 60 chromium "${flags[@]}" --dump-dom "${1:-${url}index.html}" 2>>"$work/chromium.err"; }
result() { sed -n 's/.*<p id="result">\([^<]*\)<\/p>.*/\1/p'; }

expect "first load renders with stylesheet, SVG and script" "$(browse | result)" "css=rgb(0, 128, 0) svg=37x11"
sleep 0.3
first_lines=$(wc -l <"$work/serve.out")
expect "second load renders the same" "$(browse | result)" "css=rgb(0, 128, 0) svg=37x11"
sleep 0.3
second=$(tail -n +"$((first_lines + 1))" "$work/serve.out")
for name in style.css pic.svg app.mjs; do
  # The access log: peer "GET /name HTTP/1.1" status bytes ms
  full=$(printf '%s\n' "$second" | grep -c "\"GET /$name HTTP/[0-9.]*\" 200 ")
  expect "second load does not download $name again" "$full" 0
done
printf '%s\n' "$second" | sed 's/^/  second load: /'

# The throw-away certificate is not trusted; the browser is told to go on, and ALPN still picks.
h2_lines=$(wc -l <"$work/serve.out")
flags+=(--ignore-certificate-errors --user-data-dir="$work/profile-tls")
expect "over HTTPS, the page and its fetch come over h2" "$(browse "${tls_url}proto.html" | result)" "page=h2 fetch=h2"
sleep 0.3
expect "the access log shows the page and the fetch as HTTP/2.0" \
  "$(tail -n +"$((h2_lines + 1))" "$work/serve.out" | grep -cE '"GET /(proto.html|style.css) HTTP/2.0" 200 ')" 2

kill -TERM "$spid" 2>/dev/null
wait "$spid" 2>/dev/null
e2e_finish
