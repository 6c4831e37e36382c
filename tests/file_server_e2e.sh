#!/usr/bin/env bash
# portico-serve end to end, through real clients: curl (HTTP/1.1, HTTP/1.0, HTTPS, h2, h2c), openssl
# s_client, and Python's http.client and raw sockets for keep-alive and pipelining.  Every
# server it starts is stopped (SIGTERM, then SIGKILL on the way out); every client is bounded.
set -uo pipefail

serve=${PORTICO_BINARY_DIR:?}/examples/portico-serve
[ -x "$serve" ] || { echo "portico-serve not built at $serve"; exit 1; }
for tool in curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/portico-e2e.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}
# expect NAME ACTUAL WANTED
expect() {
  if [ "$2" = "$3" ]; then ok; else bad "$1: got [$2], wanted [$3]"; fi
}
# expect_match NAME TEXT REGEX
expect_match() {
  if printf '%s' "$2" | grep -Eq -- "$3"; then ok; else bad "$1: [$2] does not match /$3/"; fi
}

# Ports: this script's block of PORTICO_TEST_PORT_BASE (scripts/ports.sh); every server takes
# the first free port of its range and prints the URL it got, so parallel runs do not collide.
source "${PORTICO_SOURCE_DIR:?}/scripts/ports.sh"
base=$(port_block file_server_e2e)
range="$base-$((base + 49))"
tls_range="$((base + 50))-$((base + 99))"

# ---- the served tree --------------------------------------------------------------------
root=$work/root
mkdir -p "$root/sub/dir" "$root/empty-dir" "$root/evil.example" "$root/a dir"
printf 'hello, world\n' >"$root/hello.txt"
: >"$root/empty.txt"
head -c 3145728 /dev/urandom >"$root/big.bin"
printf 'deep\n' >"$root/sub/dir/file.txt"
weird="we ird <&>\"'.txt"
printf 'weird\n' >"$root/$weird"
printf 'TOP-SECRET\n' >"$work/secret.txt"
mkdir -p "$work/outside"
printf 'TOP-SECRET\n' >"$work/outside/secret.txt"
ln -s ../secret.txt "$root/link-out"
ln -s "$work/outside" "$root/dirlink-out"
ln -s hello.txt "$root/link-in"
mkfifo "$root/fifo"
mkdir -p "$root/site" "$root/one" "$root/.hidden-dir"
printf '<p>index page</p>\n' >"$root/site/index.html"
printf 'body{}\n' >"$root/site/style.css"
printf '<svg xmlns="http://www.w3.org/2000/svg"/>\n' >"$root/site/pic.svg"
printf 'var x;\n' >"$root/site/app.js"
printf '{}\n' >"$root/site/data.json"
printf '\x89PNG\r\n' >"$root/site/img.png"
printf 'x\n' >"$root/one/only.txt"
printf 'secret\n' >"$root/.env"
printf 'secret\n' >"$root/.hidden-dir/file.txt"

# start_server NAME ARGS... : starts portico-serve (or `env ... portico-serve ...`), waits for
# its URL lines.
# Sets URL, TLS_URL (when HTTPS runs), FPR (self-signed fingerprint), SPID; logs in $work/NAME.*
start_server() {
  local name=$1; shift
  if [ "${1:-}" != env ]; then set -- "$serve" "$@"; fi
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  SPID=$!
  pids+=("$SPID")
  URL="" TLS_URL="" FPR=""
  for _ in $(seq 1 100); do
    if grep -q '^Press Ctrl-C' "$work/$name.out" 2>/dev/null; then break; fi
    if ! kill -0 "$SPID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  URL=$(grep -Eo 'http://([0-9.]+|\[[0-9a-f:]+\]):[0-9]+/' "$work/$name.out" | head -n 1)
  TLS_URL=$(grep -Eo 'https://([0-9.]+|\[[0-9a-f:]+\]):[0-9]+/' "$work/$name.out" | head -n 1)
  FPR=$(sed -n 's/.*SHA-256 fingerprint: //p' "$work/$name.out")
  [ -n "$URL" ]
}

# stop_server: SIGTERM, then the exit status must be 0 within a few seconds.
stop_server() {
  local name=$1 sig=${2:-TERM}
  kill -"$sig" "$SPID" 2>/dev/null
  for _ in $(seq 1 50); do
    kill -0 "$SPID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SPID" 2>/dev/null; then
    bad "$name: still running 5 s after SIG$sig"
    kill -KILL "$SPID" 2>/dev/null
    wait "$SPID" 2>/dev/null
    return
  fi
  wait "$SPID"
  local rc=$?
  expect "$name: exit status after SIG$sig" "$rc" 0
  if [ "$rc" -ne 0 ]; then sed 's/^/    /' "$work/$name.err" | tail -40; fi
}

c() { curl -sS --max-time 10 "$@"; }
status_of() { c -o /dev/null -w '%{http_code}' "$@"; }

# ---- command line -----------------------------------------------------------------------
"$serve" --bogus >/dev/null 2>"$work/usage.err"
expect "unknown flag exits 2" "$?" 2
expect_match "unknown flag prints the usage line" "$(cat "$work/usage.err")" '^usage: portico-serve'
for args in "--port abc" "--port 9-1" "--port 0" "--port 70000" "--keepalive-ms -5" "--log-level x" \
            "--head-timeout-ms -1" "--handshake-timeout-ms x" "--body-timeout-ms 1e3" "--send-timeout-ms ''" \
            "--max-clients -2" "--max-head-bytes 99999999999" \
            "--tls-cert $work/x.pem" "--tls-self-signed --tls-cert a --tls-key b" "$root $root" "--addr" "--addr localhost" "--addr 1.2.3" \
            "--addr [::1]" "--addr ::1::2"; do
  # shellcheck disable=SC2086
  "$serve" $args >/dev/null 2>&1
  expect "bad arguments '$args' exit 2" "$?" 2
done
help=$("$serve" --help)
expect "--help exits 0" "$?" 0
for flag in --addr --port --tls-port --tls-cert --tls-key --tls-self-signed --keepalive-ms --log-level \
            --head-timeout-ms --handshake-timeout-ms --body-timeout-ms --send-timeout-ms --max-clients \
            --max-head-bytes --quiet --help --dotfiles --max-age --log-format; do
  expect_match "--help documents $flag" "$help" -- "$flag"
done
"$serve" "$work/no-such-folder" >/dev/null 2>&1
expect "a missing folder exits 1" "$?" 1

# ---- plain HTTP ---------------------------------------------------------------------------
if ! start_server http --port "$range" "$root"; then
  bad "portico-serve did not start"; cat "$work/http.err"
  echo "file_server_e2e: $passed passed, $failed failed"; exit 1
fi
echo "serving at $URL"

expect "GET a file" "$(c "${URL}hello.txt")" "hello, world"
head_out=$(c -D - -o /dev/null "${URL}hello.txt" | tr -d '\r')
expect_match "file Content-Type" "$head_out" '^Content-Type: text/plain; charset=utf-8$'
expect_match "file Content-Length" "$head_out" '^Content-Length: 13$'
expect "GET an empty file" "$(c -w '%{http_code} %{size_download}' -o /dev/null "${URL}empty.txt")" "200 0"
expect "GET through a symlink inside the root" "$(c "${URL}link-in")" "hello, world"
expect "GET a percent-encoded name" "$(c "${URL}sub/dir/%66ile.txt")" "deep"
expect "GET with a query" "$(c "${URL}hello.txt?x=1")" "hello, world"

# HEAD: the head of GET, no body.
head_only=$(c -I "${URL}hello.txt" | tr -d '\r')
expect_match "HEAD status" "$head_only" '^HTTP/1.1 200 OK$'
expect_match "HEAD Content-Length as for GET" "$head_only" '^Content-Length: 13$'

# Ranges.
expect "range 0-4" "$(c -r 0-4 "${URL}hello.txt")" "hello"
expect "range 7-" "$(c -r 7- "${URL}hello.txt")" "world"
expect "suffix range -6" "$(c -r -6 "${URL}hello.txt" | od -An -c | tr -s ' ')" "$(printf 'world\n' | od -An -c | tr -s ' ')"
range_head=$(c -r 2-4 -D - -o /dev/null "${URL}hello.txt" | tr -d '\r')
expect_match "range status 206" "$range_head" '^HTTP/1.1 206 '
expect_match "range Content-Range" "$range_head" '^Content-Range: bytes 2-4/13$'
expect_match "range Content-Length" "$range_head" '^Content-Length: 3$'
expect "range past the end gives the whole file" "$(c -w ' %{http_code}' -r 100-200 "${URL}hello.txt")" \
  "hello, world
 200"
expect "range 0-0 gives the first byte" "$(c -w ' %{http_code}' -r 0-0 "${URL}hello.txt")" "h 206"
expect_match "range 0-0 Content-Range" "$(c -r 0-0 -D - -o /dev/null "${URL}hello.txt" | tr -d '\r')" \
  '^Content-Range: bytes 0-0/13$'
expect "a list of ranges gives the whole file" "$(c -w ' %{http_code}' -r 0-1,4-5 "${URL}hello.txt")" "hello, world
 200"
expect "another unit is ignored" "$(c -w ' %{http_code}' -H 'Range: items=1-2' "${URL}hello.txt")" "hello, world
 200"
big_sum=$(sha256sum <"$root/big.bin" | cut -d' ' -f1)
expect "GET a 3 MiB file" "$(c "${URL}big.bin" | sha256sum | cut -d' ' -f1)" "$big_sum"
mid_sum=$(tail -c +1000001 "$root/big.bin" | head -c 1000000 | sha256sum | cut -d' ' -f1)
expect "range inside the 3 MiB file" "$(c -r 1000000-1999999 "${URL}big.bin" | sha256sum | cut -d' ' -f1)" "$mid_sum"
tail_sum=$(tail -c 3000 "$root/big.bin" | sha256sum | cut -d' ' -f1)
expect "suffix range: the last 3000 bytes" "$(c -r -3000 "${URL}big.bin" | sha256sum | cut -d' ' -f1)" "$tail_sum"
expect_match "suffix range Content-Range" "$(c -r -3000 -D - -o /dev/null "${URL}big.bin" | tr -d '\r')" \
  '^Content-Range: bytes 3142728-3145727/3145728$'

# Media types, validators and caching (curl -sI, -z and -C - as against any web server).
for pair in "site/index.html text/html; charset=utf-8" "site/style.css text/css; charset=utf-8" \
            "site/pic.svg image/svg\+xml" "site/app.js text/javascript; charset=utf-8" \
            "site/data.json application/json" "site/img.png image/png" "big.bin application/octet-stream"; do
  name=${pair%% *}
  expect_match "curl -sI type of $name" "$(curl -sI --max-time 10 "${URL}$name" | tr -d '\r')" "^Content-Type: ${pair#* }\$"
done
vhead=$(curl -sI --max-time 10 "${URL}hello.txt" | tr -d '\r')
expect_match "file Last-Modified" "$vhead" '^Last-Modified: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT$'
expect_match "file ETag" "$vhead" '^ETag: "[0-9a-f]+-[0-9a-f]+-[0-9a-f]+"$'
expect_match "file Accept-Ranges" "$vhead" '^Accept-Ranges: bytes$'
expect_match "file Cache-Control no-cache by default" "$vhead" '^Cache-Control: no-cache$'
expect_match "file nosniff" "$vhead" '^X-Content-Type-Options: nosniff$'
expect_match "listing nosniff" "$(curl -sI --max-time 10 "${URL}" | tr -d '\r')" '^X-Content-Type-Options: nosniff$'
expect_match "Date on responses" "$vhead" '^Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT$'
etag=$(printf '%s\n' "$vhead" | sed -n 's/^ETag: //p')
expect "If-None-Match with the ETag: 304" "$(status_of -H "If-None-Match: $etag" "${URL}hello.txt")" 304
expect "curl -z the file's own time: 304" "$(status_of -z "$root/hello.txt" "${URL}hello.txt")" 304
expect "curl -z a later date: 304" "$(status_of -z 'Sat, 01 Jan 2100 00:00:00 GMT' "${URL}hello.txt")" 304
expect "curl -z an older date: 200 with the body" "$(c -w ' %{http_code}' -z 'Thu, 01 Jan 1970 00:00:01 GMT' "${URL}hello.txt")" \
  "hello, world
 200"
head -c 1000000 "$root/big.bin" >"$work/resume.bin"
c -C - -o "$work/resume.bin" "${URL}big.bin" -w '%{http_code}' >"$work/resume.code"
expect "curl -C - resumes with 206" "$(cat "$work/resume.code")" 206
expect "curl -C - gives the whole file" "$(sha256sum <"$work/resume.bin" | cut -d' ' -f1)" "$big_sum"
expect "If-Range with a stale ETag: 200, whole file" \
  "$(c -o /dev/null -w '%{http_code} %{size_download}' -r 0-4 -H 'If-Range: "stale"' "${URL}hello.txt")" "200 13"
expect "If-Range with the ETag: 206" "$(c -w ' %{http_code}' -r 0-4 -H "If-Range: $etag" "${URL}hello.txt")" "hello 206"
# Folders with an index page, dotfiles, the singular count.
expect "a folder with index.html shows it" "$(c "${URL}site/")" "<p>index page</p>"
expect_match "a folder of one says 1 entry" "$(c "${URL}one/")" '>1 entry &middot;'
expect "a dotfile is not served" "$(status_of "${URL}.env")" 404
expect "a file in a dot-folder is not served" "$(status_of "${URL}.hidden-dir/file.txt")" 404

# Several URLs on one connection.
c -v "${URL}hello.txt" "${URL}sub/dir/file.txt" "${URL}big.bin" -o "$work/r1" -o "$work/r2" -o "$work/r3" \
  2>"$work/reuse.err"
expect "keep-alive: curl re-uses the connection twice" "$(grep -c 'Re-using existing connection' "$work/reuse.err")" 2
expect "keep-alive: first body" "$(cat "$work/r1")" "hello, world"
expect "keep-alive: second body" "$(cat "$work/r2")" "deep"
expect "keep-alive: third body" "$(sha256sum <"$work/r3" | cut -d' ' -f1)" "$big_sum"

# HTTP/1.0: answered, then closed; with Keep-Alive asked for, kept.
c --http1.0 -v "${URL}hello.txt" "${URL}sub/dir/file.txt" -o "$work/h1" -o "$work/h2" 2>"$work/h10.err"
expect "HTTP/1.0 first body" "$(cat "$work/h1")" "hello, world"
expect "HTTP/1.0 second body" "$(cat "$work/h2")" "deep"
expect "HTTP/1.0 without keep-alive is not re-used" "$(grep -c 'Re-using existing connection' "$work/h10.err")" 0
c --http1.0 -v -H 'Connection: Keep-Alive' "${URL}hello.txt" "${URL}sub/dir/file.txt" -o /dev/null -o /dev/null \
  2>"$work/h10ka.err"
expect "HTTP/1.0 with Keep-Alive is re-used" "$(grep -c 'Re-using existing connection' "$work/h10ka.err")" 1

# Folders: redirect to the slash form, then an escaped index with encoded links.
redirect=$(c -D - -o /dev/null "${URL}sub?a=b" | tr -d '\r')
expect_match "folder without slash: 301" "$redirect" '^HTTP/1.1 301 '
expect_match "folder without slash: Location" "$redirect" '^Location: /sub/\?a=b$'
expect_match "curl -L follows to the index" "$(c -L "${URL}sub")" 'href="dir/"'
expect_match "a redirect never names another host" \
  "$(c --path-as-is -D - -o /dev/null "${URL}/evil.example" | tr -d '\r')" '^Location: /evil\.example/$'
expect_match "a redirect keeps names encoded" "$(c -D - -o /dev/null "${URL}a%20dir" | tr -d '\r')" \
  '^Location: /a%20dir/$'
index=$(c "${URL}")
index_type=$(c -D - -o /dev/null "${URL}" | tr -d '\r')
expect_match "index Content-Type" "$index_type" '^Content-Type: text/html; charset=utf-8$'
expect_match "index escapes names" "$index" 'we ird &lt;&amp;&gt;&quot;&#39;\.txt</a>'
expect_match "index percent-encodes links" "$index" 'href="we%20ird%20%3C%26%3E%22%27\.txt"'
expect_match "index lists folders with a slash" "$index" 'href="sub/">sub/</a>'
if printf '%s' "$index" | grep -q '\.env\|hidden-dir'; then bad "dotfiles are listed"; else ok; fi
if printf '%s' "$index" | grep -q 'href="\.\./"'; then bad "the root index links to its parent"; else ok; fi
expect_match "a sub-folder index links to its parent" "$(c "${URL}sub/")" 'href="\.\./"'
expect "the encoded link is served" "$(c "${URL}we%20ird%20%3C%26%3E%22%27.txt")" "weird"
expect "HEAD of an index has no body" "$(c -I -o /dev/null -w '%{size_download}' "${URL}sub/")" 0

# Refusals.
expect "missing file" "$(status_of "${URL}nope.txt")" 404
expect "a file used as a folder" "$(status_of "${URL}hello.txt/x")" 404
expect "POST" "$(status_of -d x "${URL}hello.txt")" 405
expect_match "405 names the allowed methods" "$(c -X DELETE -D - -o /dev/null "${URL}hello.txt" | tr -d '\r')" \
  '^Allow: GET, HEAD$'
expect "a FIFO is not opened" "$(status_of "${URL}fifo")" 403
expect "an encoded NUL" "$(status_of "${URL}hello.txt%00.png")" 400
expect "a broken escape" "$(status_of "${URL}hello%zz.txt")" 400
expect "a path longer than any file name" "$(status_of "${URL}$(head -c 5000 /dev/zero | tr '\0' a)")" 414
expect "still serving after the refusals" "$(c "${URL}hello.txt")" "hello, world"

# Escapes from the root: refused, and the secret never appears.
for target in "/../secret.txt" "/%2e%2e/secret.txt" "/%2E%2E/secret.txt" "/sub/../../secret.txt" \
              "/sub/%2e%2e/%2e%2e/secret.txt" "/..%2fsecret.txt" "/..%2Fsecret.txt" "/.%2e/secret.txt" \
              "/link-out" "/dirlink-out/secret.txt" "/dirlink-out/" "$work/secret.txt" "//$work/secret.txt" \
              "/%2f$work/secret.txt"; do
  body=$(c --path-as-is -w ' %{http_code}' "${URL%/}$target")
  code=${body##* }
  case "$code" in
    403|404) ok ;;
    *) bad "escape $target answered $code" ;;
  esac
  case "$body" in *TOP-SECRET*) bad "escape $target leaked the file" ;; *) ok ;; esac
done

# Python: keep-alive with http.client, absolute-form and relative targets, pipelining.
port=${URL##*:}; port=${port%/}
python3 - "$port" "$root" >"$work/py.out" 2>&1 <<'PY'
import hashlib, http.client, socket, sys
port, root = int(sys.argv[1]), sys.argv[2]
fails = 0
def check(name, cond):
    global fails
    if not cond:
        fails += 1
        print("FAIL: python: " + name)

conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
first_sock = None
steps = [("GET", "/hello.txt", {}, 200, b"hello, world\n"),
         ("HEAD", "/hello.txt", {}, 200, b""),
         ("GET", "/hello.txt", {"Range": "bytes=7-11"}, 206, b"world"),
         ("GET", "/nope", {}, 404, b""),
         ("GET", "/sub/dir/file.txt", {}, 200, b"deep\n"),
         ("HEAD", "/sub/", {}, 200, b""),
         ("GET", "/big.bin", {}, 200, None)]
for method, target, headers, status, body in steps:
    conn.request(method, target, headers=headers)
    rsp = conn.getresponse()
    data = rsp.read()
    check("%s %s status %d" % (method, target, rsp.status), rsp.status == status)
    if body is not None:
        check("%s %s body" % (method, target), data == body)
    else:
        with open(root + "/big.bin", "rb") as f:
            check("big body", hashlib.sha256(data).digest() == hashlib.sha256(f.read()).digest())
    if first_sock is None:
        first_sock = conn.sock
    check("%s %s on the first connection" % (method, target), conn.sock is first_sock and conn.sock is not None)
conn.close()

def raw(request, want_close=True):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(request)
    chunks = []
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
    except socket.timeout:
        pass
    s.close()
    return b"".join(chunks)

# Absolute form: the authority is ignored, the path is served.
r = raw(b"GET http://example.invalid/hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
check("absolute-form target", r.startswith(b"HTTP/1.1 200") and r.endswith(b"hello, world\n"))
r = raw(b"GET http://example.invalid/../secret.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
check("absolute-form escape refused", r.startswith(b"HTTP/1.1 403") and b"TOP-SECRET" not in r)
r = raw(b"GET hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
check("a target without a leading slash is refused", not r.startswith(b"HTTP/1.1 200") and b"hello" not in r)

# Pipelining: three requests in one write, answered in order on one connection.
s = socket.create_connection(("127.0.0.1", port), timeout=5)
s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"
          b"GET /sub/dir/file.txt HTTP/1.1\r\nHost: x\r\n\r\n"
          b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
f = s.makefile("rb")
bodies = []
try:
    for _ in range(3):
        status = f.readline()
        length = None
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        check("pipelined status " + repr(status), status.startswith(b"HTTP/1.1 200"))
        bodies.append(f.read(length or 0))
except (socket.timeout, OSError, ValueError) as e:
    check("pipelined responses arrive (%r)" % (e,), False)
s.close()
check("pipelined bodies in order", bodies == [b"hello, world\n", b"deep\n", b"hello, world\n"])

# A file that comes and goes while it is asked for, also between the handler's look and the
# library's open: every answer is the file or a 404, all on one kept-alive connection.
import os, threading
flip, away = root + "/flip.txt", os.path.dirname(root) + "/flip-away.txt"
with open(flip, "wb") as f:
    f.write(b"flip\n")
stop = threading.Event()
def flipper():
    while not stop.is_set():
        for a, b in ((flip, away), (away, flip)):
            try:
                os.rename(a, b)
            except OSError:
                pass
t = threading.Thread(target=flipper)
t.start()
answers = {}
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
try:
    first_sock = None
    for _ in range(300):
        conn.request("GET", "/flip.txt")
        rsp = conn.getresponse()
        data = rsp.read()
        answers[rsp.status] = answers.get(rsp.status, 0) + 1
        check("flip answer %d %r" % (rsp.status, data),
              (rsp.status, data) in ((200, b"flip\n"), (404, b"")))
        first_sock = first_sock or conn.sock
        check("flip answers on one connection", conn.sock is first_sock)
except (http.client.HTTPException, OSError) as e:
    check("flip answers arrive (%r)" % (e,), False)
finally:
    stop.set()
    t.join()
    conn.close()
print("flip answers %r" % (answers,))
print("python fails=%d" % fails)
sys.exit(1 if fails else 0)
PY
py_rc=$?
if [ "$py_rc" -eq 0 ]; then ok; else bad "python checks"; sed 's/^/    /' "$work/py.out"; fi

# An idle keep-alive connection does not hold up the stop.
exec 9<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n' >&9
sleep 0.3

access=$(cat "$work/http.out")
expect_match "access log: file line" "$access" '127\.0\.0\.1 "GET /hello\.txt HTTP/1\.1" 200 13 [0-9.]+ms'
expect_match "access log: range line" "$access" '"GET /big\.bin HTTP/1\.1" 206 1000000 '
expect_match "access log: HEAD sends no body" "$access" '"HEAD /hello\.txt HTTP/1\.1" 200 0 '
expect_match "access log: 404 line" "$access" '"GET /nope\.txt HTTP/1\.1" 404 0 '
expect_match "access log: escaped target" "$access" '"GET /\.\./secret\.txt HTTP/1\.1" 403 0 '
expect "access log: a file that came and went, one plain line each" \
  "$(grep -c '"GET /flip\.txt HTTP/1\.1" ' <<<"$access") $(grep '"GET /flip\.txt HTTP/1\.1" ' <<<"$access" |
     grep -Evc '" (200 5|404 0) [0-9.]+ms$')" "300 0"
stop_server http TERM
exec 9>&-

# ---- a second server: the port range moves on, --quiet, SIGINT ---------------------------
start_server first --port "$range" "$root" || bad "first server did not start"
first_url=$URL first_pid=$SPID
start_server quiet --quiet --port "$range" "$root" || bad "quiet server did not start"
if [ "$URL" != "$first_url" ] && [ -n "$URL" ]; then ok; else bad "second server on the same range got $URL"; fi
expect "quiet server serves" "$(c "${URL}hello.txt")" "hello, world"
sleep 0.2
if grep -q '"GET' "$work/quiet.out"; then bad "--quiet still logs requests"; else ok; fi
stop_server quiet INT
SPID=$first_pid
stop_server first TERM

# ---- flags of a public file server: dotfiles, caching time, the combined access log --------
if start_server flags --dotfiles --max-age 600 --log-format combined --port "$range" "$root"; then
  expect "--dotfiles serves a dotfile" "$(c "${URL}.env")" "secret"
  expect_match "--dotfiles lists it" "$(c "${URL}")" 'href="\.env"'
  expect_match "--max-age sets the caching time" "$(curl -sI --max-time 10 "${URL}hello.txt" | tr -d '\r')" \
    '^Cache-Control: max-age=600$'
  c -A 'agent/1.0' -e 'http://ref.example/' -o /dev/null "${URL}hello.txt"
  sleep 0.2
  expect_match "--log-format combined" "$(grep 'hello.txt' "$work/flags.out" | tail -n 1)" \
    '^127\.0\.0\.1 - - \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} \+0000\] "GET /hello\.txt HTTP/1\.1" 200 13 "http://ref\.example/" "agent/1\.0"$'
  stop_server flags TERM
else
  bad "server with --dotfiles --max-age --log-format did not start"
fi
"$serve" --log-format xml >/dev/null 2>&1
expect "an unknown --log-format exits 2" "$?" 2

# ---- IPv6: on ::1, and on :: for both families (both access-log formats) -------------------
if python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
  if start_server ipv6 --addr ::1 --port "$range" "$root"; then
    expect_match "the URL names ::1 in brackets" "$URL" '^http://\[::1\]:[0-9]+/$'
    expect "served on [::1]" "$(c -g "${URL}hello.txt")" "hello, world"
    sleep 0.2
    expect_match "the access log names the IPv6 peer" "$(grep 'hello.txt' "$work/ipv6.out" | tail -n 1)" \
      '^::1 "GET /hello\.txt HTTP/1\.1" 200 13 [0-9.]+ms$'
    stop_server ipv6 TERM
  else
    bad "portico-serve --addr ::1 did not start"; sed 's/^/    /' "$work/ipv6.err" | tail -20
  fi
  if start_server dual --addr :: --log-format combined --port "$range" "$root"; then
    port=${URL##*:}; port=${port%/}
    expect "served on :: to IPv6" "$(c -g "http://[::1]:$port/hello.txt")" "hello, world"
    expect "served on :: to IPv4" "$(c "http://127.0.0.1:$port/one/only.txt")" "x"
    sleep 0.2
    expect_match "combined log: IPv6 peer" "$(grep 'hello.txt' "$work/dual.out" | tail -n 1)" \
      '^::1 - - \[[^]]+\] "GET /hello\.txt HTTP/1\.1" 200 13 '
    expect_match "combined log: IPv4 peer of :: as IPv4" "$(grep 'only.txt' "$work/dual.out" | tail -n 1)" \
      '^127\.0\.0\.1 - - \[[^]]+\] "GET /one/only\.txt HTTP/1\.1" 200 2 '
    stop_server dual TERM
  else
    bad "portico-serve --addr :: did not start"; sed 's/^/    /' "$work/dual.err" | tail -20
  fi
else
  echo "file_server_e2e: IPv6 cases skipped: no IPv6 loopback (::1) on this machine"
fi

# ---- the thread pool: sized from the usable cores unless the environment says otherwise ----
# Threads once a file was read: main, the HTTP server's loops (one per usable core by default,
# as the banner says), and the pool.  Only a file that is not in
# the page cache brings the pool up, and a tmpfs keeps every file cached: skipped there.
cores=$(nproc)
want=$(( cores < 4 ? 4 : (cores > 128 ? 128 : cores) ))
pool_settings=("" 5)
[ "$(stat -f -c %T "$root")" = tmpfs ] && pool_settings=()
for setting in "${pool_settings[@]}"; do
  if [ -z "$setting" ]; then
    start_server pool env -u UV_THREADPOOL_SIZE "$serve" --quiet --port "$range" "$root" || bad "pool server"
  else
    start_server pool env UV_THREADPOOL_SIZE="$setting" "$serve" --quiet --port "$range" "$root" || bad "pool server"
  fi
  # A file whose pages are not cached is read on the pool (cached ones are read on the loop).
  head -c 65536 /dev/urandom >"$root/cold.bin"
  python3 -c 'import os,sys; fd=os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$root/cold.bin"
  c "${URL}cold.bin" >/dev/null
  rm -f "$root/cold.bin"
  threads=$(ls "/proc/$SPID/task" | wc -l)
  loops=$(sed -n 's/^  loops: \([0-9]*\) per server$/\1/p' "$work/pool.out")
  expect "one loop per usable core" "$loops" "$cores"
  expect "thread pool with UV_THREADPOOL_SIZE='$setting'" "$((threads - 1 - loops))" "${setting:-$want}"
  stop_server pool TERM
done

# ---- HTTPS with a throw-away certificate ------------------------------------------------
if start_server tls --tls-self-signed --port "$range" --tls-port "$tls_range" "$root" && [ -n "$TLS_URL" ]; then
  expect_match "self-signed fingerprint printed" "$FPR" '^([0-9A-F]{2}:){31}[0-9A-F]{2}$'
  expect "HTTPS GET (curl -k)" "$(c -k "${TLS_URL}hello.txt")" "hello, world"
  expect "HTTP still served beside HTTPS" "$(c "${URL}hello.txt")" "hello, world"
  expect "HTTPS range" "$(c -k -r 0-4 "${TLS_URL}hello.txt")" "hello"
  expect "HTTPS 3 MiB file" "$(c -k "${TLS_URL}big.bin" | sha256sum | cut -d' ' -f1)" "$big_sum"
  c -k -v "${TLS_URL}hello.txt" "${TLS_URL}sub/" "${TLS_URL}sub/dir/file.txt" -o /dev/null -o /dev/null \
    -o "$work/t3" 2>"$work/tls-reuse.err"
  expect "HTTPS keep-alive re-uses the connection" "$(grep -c 'Re-using existing connection' "$work/tls-reuse.err")" 2
  expect "HTTPS keep-alive last body" "$(cat "$work/t3")" "deep"
  curl -sS --max-time 5 -o /dev/null "${TLS_URL}hello.txt" 2>/dev/null
  expect "HTTPS without -k fails verification" "$?" 60
  tls_port=${TLS_URL##*:}; tls_port=${tls_port%/}
  seen=$(timeout 10 openssl s_client -connect "127.0.0.1:$tls_port" -servername localhost </dev/null 2>/dev/null |
         openssl x509 -noout -fingerprint -sha256 2>/dev/null | sed 's/.*=//')
  expect "openssl sees the printed fingerprint" "$seen" "$FPR"
  expect "HTTPS escape refused" "$(c -k --path-as-is -o /dev/null -w '%{http_code}' "${TLS_URL}../secret.txt")" 403
  # HTTP/2 is on by default: curl takes h2 from ALPN over HTTPS and speaks h2c when told to.
  h2=(-o /dev/null -w '%{http_version} %{http_code} %{size_download}')
  expect "HTTPS negotiates h2" "$(c -k "${h2[@]}" "${TLS_URL}hello.txt")" "2 200 13"
  expect "HTTPS with --http1.1 still gets 1.1" "$(c -k --http1.1 "${h2[@]}" "${TLS_URL}hello.txt")" "1.1 200 13"
  expect "h2 range" "$(c -k -r 0-4 -w ' %{http_version} %{http_code}' "${TLS_URL}hello.txt")" "hello 2 206"
  expect "h2 3 MiB file" "$(c -k "${TLS_URL}big.bin" | sha256sum | cut -d' ' -f1)" "$big_sum"
  expect "h2 folder index" "$(c -k -o /dev/null -w '%{http_version} %{http_code}' "${TLS_URL}sub/")" "2 200"
  expect "h2 missing file" "$(c -k -o /dev/null -w '%{http_version} %{http_code}' "${TLS_URL}nope")" "2 404"
  etag=$(c -k -D - -o /dev/null "${TLS_URL}hello.txt" | tr -d '\r' | sed -n 's/^etag: //Ip')
  expect "h2 revalidation gets 304" \
    "$(c -k -H "If-None-Match: $etag" -o /dev/null -w '%{http_version} %{http_code}' "${TLS_URL}hello.txt")" "2 304"
  expect "h2c with prior knowledge" "$(c --http2-prior-knowledge "${h2[@]}" "${URL}hello.txt")" "2 200 13"
  expect "h2c range" "$(c --http2-prior-knowledge -r 7-11 "${URL}hello.txt")" "world"
  c -k -v "${TLS_URL}hello.txt" "${TLS_URL}sub/dir/file.txt" "${TLS_URL}site/" -o /dev/null -o /dev/null \
    -o /dev/null 2>"$work/h2-reuse.err"
  expect "h2: three requests over one connection" "$(grep -c 'Connected to' "$work/h2-reuse.err")" 1
  expect_match "the access log shows HTTP/2.0" "$(cat "$work/tls.out")" '"GET /hello.txt HTTP/2.0" 200 13 '
  expect "a client that resets its h2c connection once done is no warning" \
    "$(grep -c 'connection reset by peer' "$work/tls.err")" 0
  expect_match "the banner tells HTTP/2" "$(cat "$work/tls.out")" 'HTTP/2: h2c with prior knowledge, h2 over HTTPS'
  stop_server tls TERM
else
  bad "self-signed HTTPS server did not start"; sed 's/^/    /' "$work/tls.err" | tail -20
fi

# ---- --no-http2: HTTP/1.x only ---------------------------------------------------------
if start_server no-h2 --no-http2 --tls-self-signed --port "$range" --tls-port "$tls_range" "$root" &&
   [ -n "$TLS_URL" ]; then
  expect "--no-http2: HTTPS stays on 1.1" "$(c -k -o /dev/null -w '%{http_version} %{http_code}' "${TLS_URL}hello.txt")" \
    "1.1 200"
  tls_port=${TLS_URL##*:}; tls_port=${tls_port%/}
  alpn=$(timeout 10 openssl s_client -connect "127.0.0.1:$tls_port" -alpn h2,http/1.1 </dev/null 2>/dev/null |
         sed -n 's/^ALPN protocol: //p')
  expect "--no-http2: ALPN picks http/1.1" "$alpn" "http/1.1"
  c --http2-prior-knowledge -o /dev/null "${URL}hello.txt" 2>/dev/null
  expect_match "--no-http2: no h2c with prior knowledge" "$?" '^(16|52|56)$'
  expect "--no-http2: HTTP/1.1 still served" "$(c "${URL}hello.txt")" "hello, world"
  expect_match "--no-http2: the banner says so" "$(cat "$work/no-h2.out")" 'HTTP/2: off'
  stop_server no-h2 TERM
else
  bad "portico-serve --no-http2 did not start"; sed 's/^/    /' "$work/no-h2.err" | tail -20
fi

# ---- HTTPS with a chain from files (root CA -> intermediate -> leaf) ----------------------
pki=$work/pki
mkdir -p "$pki"
(
  cd "$pki" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=e2e root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey rsa:2048 -nodes -keyout int.key -out int.csr -subj "/CN=e2e intermediate"
  printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' >int.ext
  openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out int.pem -days 2 -extfile int.ext
  openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=localhost"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >leaf.ext
  openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext
  cat leaf.pem int.pem >chain.pem
) >"$work/pki.log" 2>&1 || { bad "could not make the test PKI"; cat "$work/pki.log"; }
if start_server chain --tls-cert "$pki/chain.pem" --tls-key "$pki/leaf.key" --port "$range" \
     --tls-port "$tls_range" "$root" && [ -n "$TLS_URL" ]; then
  expect "HTTPS with a chain, verified by the root" "$(c --cacert "$pki/ca.pem" "${TLS_URL}hello.txt")" "hello, world"
  tls_port=${TLS_URL##*:}; tls_port=${tls_port%/}
  depth=$(timeout 10 openssl s_client -connect "127.0.0.1:$tls_port" -showcerts </dev/null 2>/dev/null |
          grep -c 'BEGIN CERTIFICATE')
  expect "the server sends leaf and intermediate" "$depth" 2
  stop_server chain TERM
else
  bad "chain HTTPS server did not start"; sed 's/^/    /' "$work/chain.err" | tail -20
fi
timeout 5 "$serve" --tls-cert "$pki/chain.pem" --tls-key "$pki/ca.key" --port "$range" --tls-port "$tls_range" \
  "$root" >/dev/null 2>&1
expect "a key that does not match the certificate exits 1" "$?" 1

# ---- limits for slow peers ----------------------------------------------------------------
# Every limit is on by default; a short head time-out ends a connect that sends nothing, and the
# connection cap closes connections beyond it at once.
if start_server limits --port "$range" --head-timeout-ms 300 --max-clients 1 "$root"; then
  expect_match "the banner tells the limits" "$(cat "$work/limits.out")" \
    'limits: head 300 ms, handshake 10000 ms, body 30000 ms, send 30000 ms, 1 clients per server, head 32768 bytes'
  lport=${URL##*:}; lport=${lport%/}
  silent=$(timeout 10 python3 - "$lport" <<'PY'
import socket, sys, time
held = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
time.sleep(0.1)
over = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
over.settimeout(2)
print("over-cap-closed" if over.recv(1) == b"" else "over-cap-open")
held.settimeout(3)
print("silent-closed" if held.recv(1) == b"" else "silent-open")
PY
)
  expect "a connection beyond the cap is closed, a silent one times out" "$(echo $silent)" "over-cap-closed silent-closed"
  expect "served once the silent connection is gone" "$(c "${URL}hello.txt")" "hello, world"
  stop_server limits TERM
else
  bad "portico-serve with limits did not start"; sed 's/^/    /' "$work/limits.err" | tail -20
fi

# ---- several loops ----------------------------------------------------------------------
# --loops 3 over HTTP and HTTPS: parallel clients, every one served whole.
if start_server loops --loops 3 --tls-self-signed --port "$range" --tls-port "$tls_range" "$root" &&
   [ -n "$TLS_URL" ]; then
  expect_match "the banner tells the loops" "$(cat "$work/loops.out")" 'loops: 3 per server'
  for url in "$URL" "$TLS_URL"; do
    clients=()
    for i in $(seq 1 12); do c -k "${url}hello.txt" >"$work/loops.$i" & clients+=($!); done
    wait "${clients[@]}"
    served=$(cat "$work"/loops.[0-9]* | grep -c '^hello, world$')
    expect "12 parallel clients served over ${url%%:*}" "$served" 12
    rm -f "$work"/loops.[0-9]*
  done
  stop_server loops TERM
else
  bad "portico-serve --loops 3 did not start"; sed 's/^/    /' "$work/loops.err" | tail -20
fi

echo "file_server_e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
