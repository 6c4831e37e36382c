#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang-14 (ASan + UBSan, coverage-instrumented library)
# and runs each for the given number of seconds (default 60).  Any finding (crash, sanitizer
# report, leak, time-out) fails the run; its input is kept under <build>/findings/.
#
# Usage: scripts/fuzz.sh [seconds] [target ...]     targets: request response_make tls_ctx h2
# Environment: PORTICO_FUZZ_BUILD (build folder, default build-fuzz), PORTICO_JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(request response_make tls_ctx h2)
build=${PORTICO_FUZZ_BUILD:-$root/build-fuzz}
jobs=${PORTICO_JOBS:-2}

scripts/install-deps.sh --fuzz >/dev/null
echo "=== fuzz: build $build"
cmake -S "$root/fuzz" -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j "$jobs" -- --no-print-directory >/dev/null

seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds/request" "$seeds/response_make" "$seeds/tls_ctx" "$seeds/h2" "$build/findings"

# Request seeds: each hand-written request behind a few control blocks (the cuts, the host's
# actions, keep-alive, the end of the connection; see fuzz/fuzz_request.cpp).
python3 - "$root/fuzz/corpus/request" "$seeds/request" <<'EOF'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
controls = [
    bytes([0x07, 0, 1, 0, 1, 0, 0, 0x00]),   # whole blocks, any host action
    bytes([0x00, 0, 2, 0, 2, 0, 1, 0x04]),   # one byte per read, host receives the body
    bytes([0x2b, 1, 3, 0, 3, 0, 4, 0x10]),   # short reads, keep-alive, streamed bodies, EOF
    bytes([0x35, 9, 9, 7, 7, 0x81, 2, 0x80]),# keep-alive, read error, a failed send, later answers
    bytes([0x66, 4, 4, 5, 5, 0, 9, 0x6c]),   # progress reports, stops and double answers
]
for name in sorted(os.listdir(src)):
    data = open(os.path.join(src, name), "rb").read()
    for i, c in enumerate(controls):
        open(os.path.join(dst, "%s-%d" % (name, i)), "wb").write(c + data)
EOF
cp "$root"/fuzz/corpus/response_make/* "$seeds/response_make/"

# HTTP/2 seeds: the frames a client sends after its preface (fuzz/fuzz_h2.cpp adds the preface),
# header blocks in HPACK from the static table and literals without indexing, behind a few
# control blocks (the cuts and the host's actions, the end of the connection, the caps).
python3 - "$seeds/h2" <<'EOF'
import os, struct, sys
dst = sys.argv[1]
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload
DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 1, 4, 1
def lit(index, value):  # literal field without indexing, name from the static table
    return bytes([index]) + bytes([len(value)]) + value if index < 15 else bytes([15, index - 15, len(value)]) + value
def get(path=b"/hello.txt"):
    return b"\x82\x86" + lit(4, path) + lit(1, b"localhost")
def post(length):
    return b"\x83\x86" + lit(4, b"/upload") + lit(1, b"localhost") + lit(28, str(length).encode())
settings = frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 65535))
seeds = {
    "get": settings + frame(HEADERS, END_STREAM | END_HEADERS, 1, get()) + frame(SETTINGS, ACK, 0),
    "post": settings + frame(HEADERS, END_HEADERS, 1, post(11)) + frame(DATA, 0, 1, b"hello") +
            frame(DATA, END_STREAM, 1, b" world"),
    "post_unknown_length": settings + frame(HEADERS, END_HEADERS, 1, b"\x83\x86" + lit(4, b"/u") + lit(1, b"x")) +
            frame(DATA, 0, 1, b"a" * 300) + frame(WINDOW, 0, 0, struct.pack(">I", 1000)) + frame(DATA, END_STREAM, 1),
    "ping": settings + frame(PING, 0, 0, b"pingpong") + frame(HEADERS, END_STREAM | END_HEADERS, 1, get(b"/")),
    "rst": settings + frame(HEADERS, END_STREAM | END_HEADERS, 1, get()) + frame(RST, 0, 1, struct.pack(">I", 8)) +
           frame(HEADERS, END_STREAM | END_HEADERS, 3, get(b"/b")),
    "streams": settings + b"".join(frame(HEADERS, END_STREAM | END_HEADERS, i, get(b"/s%d" % i)) for i in range(1, 20, 2)),
    "continuation": settings + frame(HEADERS, END_STREAM, 1, get()[:3]) + frame(CONTINUATION, END_HEADERS, 1, get()[3:]),
    "small_window": frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 16)) + frame(HEADERS, END_STREAM | END_HEADERS, 1, get()) +
                    frame(WINDOW, 0, 1, struct.pack(">I", 64)) + frame(WINDOW, 0, 0, struct.pack(">I", 64)),
    "goaway": settings + frame(HEADERS, END_STREAM | END_HEADERS, 1, get()) + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0)),
    "cookies": settings + frame(HEADERS, END_STREAM | END_HEADERS, 1, get() + lit(32, b"a=1") + lit(32, b"b=2") +
                                lit(58, b"fuzz")),
}
controls = [
    bytes([0x07, 0, 1, 0]),     # whole blocks
    bytes([0x00, 0, 2, 4]),     # one byte per read
    bytes([0x2b, 1, 3, 2]),     # short reads, EOF, a head cap of 256 bytes
    bytes([0x52, 9, 9, 8]),     # reads of up to 16 bytes, a read error, 4 streams at most
    bytes([0x0d, 4, 5, 40]),    # larger bodies, EOF
]
for name, frames in seeds.items():
    for i, c in enumerate(controls):
        open(os.path.join(dst, "%s-%d" % (name, i)), "wb").write(c + frames)
EOF

# PEM seeds are made here: no private key is ever kept in the tree.
pem=$build/pem
rm -rf "$pem"
mkdir -p "$pem"
(
  cd "$pem"
  ossl() { openssl "$@" >/dev/null 2>&1; }
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
  ossl req -x509 -new -key ca.key -subj /CN=fuzz-root -days 2 -out ca.pem
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out mid.key
  ossl req -new -key mid.key -subj /CN=fuzz-mid -out mid.csr
  printf 'basicConstraints=critical,CA:TRUE\n' >ca.ext
  ossl x509 -req -in mid.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ca.ext -out mid.pem
  ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key
  ossl req -new -key leaf.key -subj /CN=localhost -out leaf.csr
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >leaf.ext
  ossl x509 -req -in leaf.csr -CA mid.pem -CAkey mid.key -CAcreateserial -days 2 -extfile leaf.ext -out leaf.pem
  ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.key
  ossl req -x509 -new -key rsa.key -subj /CN=rsa -days 2 -out rsa.pem
  ossl pkcs8 -topk8 -in leaf.key -v2 aes-256-cbc -passout pass:fuzz -out leaf-enc.key
  ossl rsa -in rsa.key -traditional -out rsa-trad.key
)
python3 - "$pem" "$seeds/tls_ctx" <<'EOF'
import os, sys
pem, dst = sys.argv[1], sys.argv[2]
r = lambda n: open(os.path.join(pem, n), "rb").read()
cases = {
    "leaf": (0, [r("leaf.key"), r("leaf.pem")]),
    "chain3": (0, [r("leaf.key"), r("leaf.pem"), r("mid.pem"), r("ca.pem")]),
    "rsa": (0, [r("rsa.key"), r("rsa.pem")]),
    "rsa_traditional": (2, [r("rsa-trad.key"), r("rsa.pem")]),
    "encrypted_key": (0, [r("leaf-enc.key"), r("leaf.pem")]),
    "wrong_key": (0, [r("rsa.key"), r("leaf.pem")]),
    "two_in_one": (0, [r("leaf.key"), r("leaf.pem") + r("mid.pem")]),
    "short_lengths": (1, [r("leaf.key"), r("leaf.pem"), r("mid.pem")]),
    "cut_end": (3, [r("leaf.key"), r("leaf.pem")]),
    "mixed_lengths": (4 | 8, [r("leaf.key"), r("leaf.pem"), r("mid.pem"), r("ca.pem")]),
    "chain_not_cert": (0, [r("leaf.key"), r("leaf.pem"), r("ca.key")]),
}
for name, (flags, parts) in cases.items():
    open(os.path.join(dst, name), "wb").write(bytes([flags]) + b"\0".join(parts))
EOF

declare -A max_len=([request]=24576 [response_make]=4096 [tls_ctx]=16384 [h2]=16384)
declare -A dict=([request]="-dict=$root/fuzz/request.dict")
status=0
summary=""
for t in "${targets[@]}"; do
  bin=$build/fuzz_$t
  [ -x "$bin" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  corpus=$build/corpus/$t   # grows across runs in this build folder
  mkdir -p "$corpus"
  log=$build/fuzz_$t.log
  echo "=== fuzz: $t for ${seconds}s"
  set +e
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len="${max_len[$t]}" \
    -use_value_profile=1 -print_final_stats=1 ${dict[$t]:-} -artifact_prefix="$build/findings/$t-" \
    "$corpus" "$seeds/$t" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n "s/^stat::number_of_executed_units: *//p" "$log" | tail -1 || true)
  cov=$(grep -o "cov: [0-9]*" "$log" | tail -1 | cut -d" " -f2 || true)
  units=$(find "$corpus" -type f | wc -l)
  if [ $rc -ne 0 ]; then
    status=1
    echo "--- fuzz: $t FAILED (exit $rc); the report:"
    grep -E -A40 'ERROR: |runtime error|fuzz_(request|tls_ctx|response_make|h2): |Test unit written' "$log" | head -80 || tail -40 "$log"
    summary+=$(printf '%-14s FAILED  execs=%s  (see %s)' "$t" "${execs:-?}" "$log")$'\n'
  else
    summary+=$(printf '%-14s ok      execs=%s  cov=%s  corpus=%s' "$t" "${execs:-?}" "${cov:-?}" "$units")$'\n'
  fi
done
echo "=== fuzz summary (${seconds}s per target)"
printf '%s' "$summary"
exit $status
