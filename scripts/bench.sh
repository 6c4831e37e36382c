#!/usr/bin/env bash
# Benchmarks portico against the servers its users would otherwise pick: libmicrohttpd (epoll
# internal thread), libevent's evhttp (one event base), nginx (one worker; with and without
# sendfile) and h2o (one thread); the HTTP/2 rows (h2load, h2c with prior knowledge) against nginx
# and h2o with HTTP/2 on.  Everything runs on 127.0.0.1, every run is bounded in time, and
# every server started here is stopped on exit.  The table goes to standard output and to
# bench/results/<date>-<machine>[-quick].md.
#
# Usage: scripts/bench.sh [--quick] [--profile] [--pairs]
#   --quick    3 s per run, one repeat: the whole run takes a few minutes
#   --profile  only profile portico's host (perf when the machine counts instructions, else
#              callgrind; plus a perf cpu-clock sample of kernel and user time when that works)
#   --pairs    for each one-core row (or BENCH_WORKLOADS), portico beside the row's best peer of
#              the last full report (BENCH_PAIR_REPORT, BENCH_PAIR_PEER): CPU time per request,
#              system calls per request (strace) and where the time goes (perf cpu-clock)
# Environment (all optional):
#   BENCH_SERVER_CPUS  CPU of the plain-HTTP servers        (default: first usable CPU)
#   BENCH_TLS_CPUS     CPUs of the HTTPS servers            (default: first one or two)
#   BENCH_WRK_CPUS     CPUs of wrk, and of h2load           (default: the next up to four)
#   BENCH_MULTI_CPUS   CPUs of the multi-core rows' servers (default: the four after wrk's, with
#                      10 usable CPUs; none: no multi-core rows)
#   BENCH_DURATION     seconds per run   (default 5, --quick 3)
#   BENCH_REPEATS      runs per measurement, median taken (default 3, --quick 1)
#   BENCH_BUILD_DIR    build directory   (default build-bench)
#   BENCH_TAG          a word added to the report's name, e.g. h2: <date>-<machine>-h2.md
#   BENCH_WORKLOADS    only these workload ids, e.g. "ka-hello tls-full" (default: all); the
#                      HTTP/2 rows are h2-hello h2-file-4k h2-file-1m, and h2-idle the memory
#                      per idle HTTP/2 connection
# The whole script is one group, read before it runs: an edit of this file during a run cannot
# change what the run does.
{
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
profile=0
pairs=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --profile) profile=1 ;;
    --pairs) pairs=1 ;;
    -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
if [ $quick = 1 ]; then
  duration=${BENCH_DURATION:-3}; repeats=${BENCH_REPEATS:-1}
else
  duration=${BENCH_DURATION:-5}; repeats=${BENCH_REPEATS:-3}
fi

log() { echo "bench: $*" >&2; }

# ---- tools and build ---------------------------------------------------------------------------
scripts/install-deps.sh --bench >&2
if [ $profile = 1 ]; then scripts/install-deps.sh --valgrind >&2; fi
if [ $pairs = 1 ]; then scripts/install-deps.sh --trace >&2; fi

build=${BENCH_BUILD_DIR:-$root/build-bench}
log "building Release in $build"
# -g only adds symbols for the profile; the code is the same as without it.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPORTICO_BENCH=ON -DPORTICO_TESTS=OFF \
  -DPORTICO_EXAMPLES=OFF -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g >/dev/null
cmake --build "$build" -j2 --target bench-portico bench-mhd bench-evhttp bench-async-latency \
  bench-idle-clients bench-handshake-clients bench-micro -- --no-print-directory >/dev/null
bin=$build/bench
# What was built, read now: the tree may change while the run goes on.
rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD -- src include 2>/dev/null || rev="$rev with uncommitted changes"

# ---- CPUs --------------------------------------------------------------------------------------
expand_cpus() {  # "0-3,8" -> "0 1 2 3 8"
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
read -ra cpus <<<"$(expand_cpus "$(taskset -pc $$ | sed 's/.*: //')")"
quota_cpus=""
if [ -r /sys/fs/cgroup/cpu.max ]; then
  read -r q p </sys/fs/cgroup/cpu.max
  [ "$q" != max ] && quota_cpus=$(( (q + p - 1) / p ))
elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
  q=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us); p=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
  [ "$q" -gt 0 ] && quota_cpus=$(( (q + p - 1) / p ))
fi
if [ -n "$quota_cpus" ] && [ "$quota_cpus" -lt "${#cpus[@]}" ]; then cpus=("${cpus[@]:0:$quota_cpus}"); fi
ncpu=${#cpus[@]}
join() { local IFS=,; echo "$*"; }
if [ "$ncpu" -ge 6 ]; then
  def_server=${cpus[0]}; def_tls=$(join "${cpus[@]:0:2}"); def_wrk=$(join "${cpus[@]:2:4}")
elif [ "$ncpu" -ge 2 ]; then
  def_server=${cpus[0]}; def_tls=${cpus[0]}; def_wrk=$(join "${cpus[@]:1:4}")
else
  def_server=${cpus[0]}; def_tls=${cpus[0]}; def_wrk=${cpus[0]}
  log "only one usable CPU: wrk shares it with the server; the numbers mean little"
fi
server_cpus=${BENCH_SERVER_CPUS:-$def_server}
tls_cpus=${BENCH_TLS_CPUS:-$def_tls}
wrk_cpus=${BENCH_WRK_CPUS:-$def_wrk}
read -ra _t <<<"$(expand_cpus "$tls_cpus")"; tls_n=${#_t[@]}
# The multi-core rows: portico with several loops, nginx with as many workers and h2o with as many
# threads, all on the same cores beside wrk's (by default the four after wrk's, when there are 10).
def_multi=""
[ "$ncpu" -ge 10 ] && def_multi=$(join "${cpus[@]:6:4}")
multi_cpus=${BENCH_MULTI_CPUS:-$def_multi}
multi_n=0
if [ -n "$multi_cpus" ]; then read -ra _m <<<"$(expand_cpus "$multi_cpus")"; multi_n=${#_m[@]}; fi
read -ra _w <<<"$(expand_cpus "$wrk_cpus")"; wrk_threads=${#_w[@]}
cpu_model=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //' || echo unknown)
log "usable CPUs: $ncpu (nproc $(nproc)${quota_cpus:+, cgroup quota $quota_cpus}); servers on $server_cpus, HTTPS servers on $tls_cpus, wrk on $wrk_cpus ($wrk_threads threads)"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# ---- scratch: files, certificate, configurations -------------------------------------------------
tmp=$(mktemp -d /tmp/portico-bench.XXXXXX)
chmod 755 "$tmp"
# h2load's per-request log (the HTTP/2 rows' percentiles) goes to memory where it can: written to
# disk it slows h2load down to well below what the fastest server answers.
logdir=$(mktemp -d /dev/shm/portico-bench.XXXXXX 2>/dev/null || echo "$tmp")
declare -a started=()
alive() {  # running, not a zombie waiting to be reaped
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Signals go only to processes that are still this script's children: a process that ended long
# ago may have left its number to someone else's process.
own_child() { [ "$(awk '{ print $4 }' "/proc/$1/stat" 2>/dev/null)" = "$$" ]; }
end_process() {  # TERM, up to 5 s, then KILL
  local pid=$1 i
  own_child "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do own_child "$pid" && alive "$pid" || break; sleep 0.1; done
  own_child "$pid" && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${started[@]}"; do own_child "$pid" && kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do end_process "$pid"; done
  rm -rf "$tmp" "$logdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$tmp/files" "$tmp/static" "$tmp/res"
head -c 4096 /dev/urandom >"$tmp/files/4k.bin"
head -c 1048576 /dev/urandom >"$tmp/files/1m.bin"
head -c 67108864 /dev/urandom >"$tmp/files/64m.bin"
printf 'Hello, world!' >"$tmp/static/hello.txt"
: >"$tmp/static/empty.txt"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 \
  -subj /CN=127.0.0.1 2>/dev/null
chmod -R a+rX "$tmp"

source "$root/scripts/ports.sh"  # PORTICO_TEST_PORT_BASE
next_port=$(port_block bench)
free_port() {  # the next port on which nothing listens
  while (exec 3<>"/dev/tcp/127.0.0.1/$next_port") 2>/dev/null; do next_port=$((next_port + 1)); done
  echo $next_port
  next_port=$((next_port + 1))
}

fill() {  # template -> file, replacing @NAME@ by $T_NAME
  perl -pe 's/\@(\w+)\@/exists $ENV{"T_$1"} ? $ENV{"T_$1"} : die "unset $1\n"/ge' "$1" >"$2"
}

# ---- servers -----------------------------------------------------------------------------------
declare -A pid_of port_of scheme_of kind_of tls_of
declare -a restarts=()
is_tls() { [ "$1" = 1 ] || [ "$1" = 2 ] || [ "$1" = 4 ]; }
# start_server KEY KIND TLS(0|1|2|3|4|5): starts one instance pinned to its CPUs and waits until it answers.
start_server() {
  local key=$1 kind=$2 tls=$3 dir=$tmp/run/$1 port cpus workers pid
  mkdir -p "$dir"
  port=$(free_port)
  # TLS 1: on the HTTPS CPUs; TLS 2: HTTPS on the plain servers' single CPU (the one-core table);
  # 3 and 4: plain and HTTPS on the multi-core rows' CPUs, one loop, worker or thread per core;
  # 5: plain HTTP with HTTP/2 by prior knowledge (h2c) on the plain servers' CPU.
  local loops=1 h2bits=0 curl_args=()
  [ "$tls" = 5 ] && h2bits=2 && curl_args=(--http2-prior-knowledge)
  case $tls in
    1) cpus=$tls_cpus; workers=$tls_n ;;
    3 | 4) cpus=$multi_cpus; workers=$multi_n; loops=$multi_n ;;
    *) cpus=$server_cpus; workers=1 ;;
  esac
  local tls_args=()
  is_tls "$tls" && tls_args=("$tmp/cert.pem" "$tmp/key.pem")
  case $kind in
    portico)
      # The thread pool runs the TLS engine steps (and file reads): one thread per core given.
      PORTICO_BENCH_LOOPS=$loops PORTICO_BENCH_HTTP2=$h2bits UV_THREADPOOL_SIZE=$workers taskset -c "$cpus" "$bin/bench-portico" "$port" \
        "$tmp/files" "${tls_args[@]}" \
        >"$dir/out" 2>&1 &
      ;;
    mhd) taskset -c "$cpus" "$bin/bench-mhd" "$port" "$tmp/files" "${tls_args[@]}" >"$dir/out" 2>&1 & ;;
    evhttp) taskset -c "$cpus" "$bin/bench-evhttp" "$port" "$tmp/files" "${tls_args[@]}" >"$dir/out" 2>&1 & ;;
    nginx|nginx-sendfile)
      local ssl="" sendfile=off
      is_tls "$tls" && ssl=ssl
      # A plain listener with http2 takes only HTTP/2 with prior knowledge.
      [ "$tls" = 5 ] && ssl=http2
      [ "$kind" = nginx-sendfile ] && sendfile=on
      T_WORKERS=$workers T_SENDFILE=$sendfile T_DIR=$dir T_PORT=$port T_SSL=$ssl T_CERT=$tmp/cert.pem \
        T_KEY=$tmp/key.pem T_FILES=$tmp/files fill "$root/bench/conf/nginx.conf.in" "$dir/nginx.conf"
      taskset -c "$cpus" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/out" 2>&1 &
      ;;
    h2o)
      local ssl=""
      is_tls "$tls" && ssl=$(printf '  ssl:\n    certificate-file: %s\n    key-file: %s' "$tmp/cert.pem" "$tmp/key.pem")
      T_THREADS=$workers T_DIR=$dir T_USER=$(id -un) T_PORT=$port T_SSL=$ssl T_STATIC=$tmp/static \
        T_FILES=$tmp/files fill "$root/bench/conf/h2o.conf.in" "$dir/h2o.conf"
      taskset -c "$cpus" h2o -c "$dir/h2o.conf" >"$dir/out" 2>&1 &
      ;;
  esac
  pid=$!
  started+=("$pid")
  pid_of[$key]=$pid
  kind_of[$key]=$kind
  tls_of[$key]=$tls
  port_of[$key]=$port
  if is_tls "$tls"; then scheme_of[$key]=https; else scheme_of[$key]=http; fi
  local i
  for i in $(seq 100); do
    if curl -skf "${curl_args[@]}" -o /dev/null --max-time 2 "${scheme_of[$key]}://127.0.0.1:$port/hello"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  log "$key did not come up; its output:"; cat "$dir/out" "$dir/error.log" 2>/dev/null >&2 || true
  return 1
}

# A server found gone before a run is started again, and the report says so with the reason its
# output gives (an exit of its own, or a signal and who sent it).
ensure_up() {
  local key=$1 status=0 why
  alive "${pid_of[$key]}" && return 0
  wait "${pid_of[$key]}" 2>/dev/null || status=$?
  why=$(tail -2 "$tmp/run/$key/out" 2>/dev/null | tr '\n' ' ' | cut -c1-200)
  log "$key had exited (status $status): $why; starting it again"
  restarts+=("$key (status $status): $why")
  mv "$tmp/run/$key" "$tmp/run/$key.$(date +%s%N)"
  start_server "$key" "${kind_of[$key]}" "${tls_of[$key]}"
}

stop_server() { end_process "${pid_of[$1]}"; }

tree_pids() {  # a process and its descendants (nginx and h2o work in children)
  local p
  echo "$1"
  for p in $(pgrep -P "$1" 2>/dev/null); do tree_pids "$p"; done
}
# mem_kib KEY FIELD: FIELD (VmRSS or VmHWM) summed over the server's processes, in KiB.
mem_kib() {
  local total=0 p v
  for p in $(tree_pids "${pid_of[$1]}"); do
    v=$(awk -v f="$2:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo $total
}
reset_peak() {
  local p
  for p in $(tree_pids "${pid_of[$1]}"); do echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true; done
}

# run_h2load KEY PATH CONNS STREAMS -> the RESULT line wrk_report.lua would give, from h2load's
# summary and its per-request log (for the percentiles); errors are "failed/errored".
run_h2load() {
  local key=$1 path=$2 conns=$3 streams=$4 threads=$wrk_threads out
  [ "$threads" -gt "$conns" ] && threads=$conns
  rm -f "$logdir/h2load.log"
  out=$(timeout $((duration + 30)) taskset -c "$wrk_cpus" h2load -t"$threads" -c"$conns" -m"$streams" \
    -D"$duration" --log-file="$logdir/h2load.log" "http://127.0.0.1:${port_of[$key]}$path" 2>&1) || true
  grep -q '^requests:' <<<"$out" || { tail -3 <<<"$out"; return; }
  # Percentiles of the per-request times (third column, µs).
  local pct
  pct=$(cut -f3 "$logdir/h2load.log" 2>/dev/null | sort -n | awk '{ t[NR] = $1 }
    function at(p,  i) { i = int(NR * p); return t[i < 1 ? 1 : i] }
    END { if (NR) printf "p50_us=%d p99_us=%d", at(0.50), at(0.99) }')
  rm -f "$logdir/h2load.log"
  # %.0f, not %d: mawk caps %d at 2^31, which a 5 s run of large files passes.
  awk -v pct="$pct" '
    /^finished in/ { d = $3; sub(/,$/, "", d); us = (d ~ /ms$/) ? d * 1000 : d * 1e6 }
    /^requests:/ { ok = $8; failed = $10; errored = $12 }   # failed counts errored and non-2xx too
    /^traffic:/ { b = $3; gsub(/[()]/, "", b) }
    END { printf "RESULT duration_us=%.0f requests=%.0f bytes=%.0f %s errors=%d/%d\n", us, ok, b, pct, failed, errored }' <<<"$out"
}

# run_wrk KEY PATH CONNS CLOSE [CLIENT] -> "rps mbps p50_ms p99_ms errors peak_kib" (or "fail").
# CLIENT is wrk (default), full-tls (bench-handshake-clients: new TLS session every time) or
# h2load:STREAMS (HTTP/2 with prior knowledge, STREAMS concurrent streams per connection).
run_wrk() {
  local key=$1 path=$2 conns=$3 close=$4 client=${5:-wrk} threads=$wrk_threads out line
  [ "$threads" -gt "$conns" ] && threads=$conns
  reset_peak "$key"
  if [[ $client == h2load:* ]]; then
    out=$(run_h2load "$key" "$path" "$conns" "${client#h2load:}")
  elif [ "$client" = full-tls ]; then
    out=$(timeout $((duration + 30)) taskset -c "$wrk_cpus" "$bin/bench-handshake-clients" "${port_of[$key]}" \
      "$conns" "$duration" 2>&1) || true
  else
    out=$(BENCH_CLOSE=$close timeout $((duration + 30)) taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" \
      -d"${duration}s" --timeout 5s -s "$root/bench/wrk_report.lua" \
      "${scheme_of[$key]}://127.0.0.1:${port_of[$key]}$path" 2>&1) || true
  fi
  line=$(grep '^RESULT' <<<"$out" || true)
  if ! alive "${pid_of[$key]}"; then
    local status=0
    wait "${pid_of[$key]}" 2>/dev/null || status=$?
    log "$key exited during the run (status $status): $(tail -3 "$tmp/run/$key/out" 2>/dev/null | tr '\n' ' ')"
  fi
  if [ -z "$line" ]; then
    log "wrk against $key$path gave no result: $(tail -3 <<<"$out" | tr '\n' ' ')"
    echo fail
    return
  fi
  local peak
  peak=$(mem_kib "$key" VmHWM)
  awk -v peak="$peak" '{
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    s = v["duration_us"] / 1e6
    # h2load gives its two error counts as one "failed/errored" field; wrk two numbers to add.
    errs = (v["errors"] ~ /\//) ? v["errors"] : sprintf("%d", v["errors"] + v["status_errors"])
    printf "%.0f %.2f %.3f %.3f %s %d\n", v["requests"] / s, v["bytes"] / s / 1048576, v["p50_us"] / 1000,
      v["p99_us"] / 1000, errs, peak
  }' <<<"$line"
}

# ---- pairs mode: portico beside the best peer of a row -----------------------------------------
# The full report whose target table names each row's best peer: BENCH_PAIR_REPORT, else the
# newest full report that has the row (a report of a few rows, BENCH_TAG, may be the newest).
pair_sources=${BENCH_PAIR_REPORT:-$(ls -t "$root"/bench/results/*.md 2>/dev/null |
  grep -v -e '-quick' -e '-profile' -e '-pairs' || true)}
best_peer() {
  local f peer
  for f in $pair_sources; do
    peer=$(grep -F "| $1: " "$f" | sed -n 's/.*best peer (\([^)]*\)).*/\1/p' | head -1)
    if [ -n "$peer" ]; then echo "$peer"; return 0; fi
  done
}
cpu_ticks() {  # user + system clock ticks of the given processes, all their threads
  local total=0 p v
  for p in "$@"; do
    v=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + v))
  done
  echo $total
}
# pair_sample KEY PATH CONNS CLOSE CLIENT: one server's section of the pairs report.
pair_sample() {
  local key=$1 path=$2 conns=$3 close=$4 client=$5 pids t0 t1 res rps us rec p
  pids=$(tree_pids "${pid_of[$key]}" | tr '\n' ' ')
  duration=1 run_wrk "$key" "$path" "$conns" "$close" "$client" >/dev/null   # warm caches and pools
  t0=$(cpu_ticks $pids)
  res=$(run_wrk "$key" "$path" "$conns" "$close" "$client")
  t1=$(cpu_ticks $pids)
  rps=${res%% *}
  us=$(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v r="$rps" -v d="$duration" \
    'BEGIN { if (r > 0) printf "%.1f", t / hz * 1e6 / (r * d); else print "n/a" }')
  rm -f "$tmp/pair.data" "$tmp/pair.st"   # a failed sample shows as none, not as the one before
  # Again: a helper process of the server (h2o's certificate-status fetcher) may have ended.
  pids=$(for p in $pids; do alive "$p" && echo "$p"; done | tr '\n' ' ')
  perf record -e cpu-clock -F 2000 -g -o "$tmp/pair.data" -p "$(tr ' ' ',' <<<"${pids% }")" \
    -- sleep "$duration" >"$tmp/pair.perf" 2>&1 &
  rec=$!
  run_wrk "$key" "$path" "$conns" "$close" "$client" >/dev/null
  wait $rec || true
  local st_args=()
  for p in $pids; do alive "$p" && st_args+=(-p "$p"); done
  timeout 30 strace -c -f -o "$tmp/pair.st" "${st_args[@]}" >/dev/null 2>&1 &
  rec=$!
  sleep 0.5
  local st_res
  st_res=$(duration=2 run_wrk "$key" "$path" "$conns" "$close" "$client")
  kill -INT $rec 2>/dev/null || true
  wait $rec || true
  {
    echo "### ${kind_of[$key]}: $rps req/s, $us µs of CPU per request"
    echo
    echo "System calls per request (strace -c -f, 2 s run, ${st_res%% *} req/s under strace):"
    echo
    echo '```'
    awk -v n="$(awk -v r="${st_res%% *}" 'BEGIN { print r * 2 }')" '
      $1 ~ /^[0-9.]+$/ && $NF != "total" { calls[$NF] = $4 }
      END { for (c in calls) if (n > 0) printf "%8.2f  %s\n", calls[c] / n, c }' "$tmp/pair.st" | sort -rn | head -10
    echo '```'
    echo
    echo "Where the time goes (perf cpu-clock, share of samples by object, then the top symbols):"
    echo
    echo '```'
    if [ -s "$tmp/pair.data" ]; then
      perf report -i "$tmp/pair.data" --no-children --stdio -g none --sort dso 2>/dev/null | grep -E '^ +[0-9]' | head -8
      echo
      perf report -i "$tmp/pair.data" --no-children --stdio -g none --sort dso,sym 2>/dev/null | grep -E '^ +[0-9]' | head -20
    else
      echo "no sample: $(tail -1 "$tmp/pair.perf" 2>/dev/null)"
    fi
    echo '```'
    echo
  } >>"$report"
}
profile_pairs() {
  set +o pipefail   # the reports below are cut with head
  local date_tag host_tag w id title path conns close tls client list peer s key
  date_tag=$(date +%F)
  host_tag=$(hostname -s 2>/dev/null || echo host)
  report=$root/bench/results/$date_tag-$host_tag${BENCH_TAG:+-$BENCH_TAG}-pairs.md
  {
    echo "# portico beside the best peer of each row, $date_tag"
    echo
    echo "- Machine: $host_tag, $cpu_model; servers on CPU $server_cpus (portico's loop and a pool of one thread share it), wrk (h2load for the HTTP/2 rows) on CPUs $wrk_cpus."
    echo "- portico $rev (Release); one run of $duration s per figure; CPU time is user + system of all the server's processes and threads over that run, divided by its requests."
    echo "- Best peers from: $(if [ -n "${BENCH_PAIR_PEER:-}" ]; then echo "BENCH_PAIR_PEER=$BENCH_PAIR_PEER"
      else echo "${BENCH_PAIR_REPORT:-the newest full report in bench/results/ that has the row}"; fi)."
    echo "- In a loopback benchmark the server's core also carries the kernel's delivery of every byte to the client's socket and the wake-ups of the client's threads."
    echo
  } >"$report"
  for w in "${workloads[@]}"; do
    IFS='|' read -r id title path conns close tls client list <<<"$w"
    [ "$tls" = 1 ] && [ -z "${BENCH_WORKLOADS:-}" ] && continue   # the two-core rows only when asked
    peer=${BENCH_PAIR_PEER:-$(best_peer "$title")}
    [ -n "$peer" ] || { log "$id: no best peer known; set BENCH_PAIR_PEER"; continue; }
    log "pairs: $id, portico beside $peer"
    echo "## $title: portico beside $peer" >>"$report"
    echo >>"$report"
    for s in portico "$peer"; do
      key=pair-$s-$tls
      [ -n "${pid_of[$key]:-}" ] || start_server "$key" "$s" "$tls" || continue
      ensure_up "$key" || continue
      pair_sample "$key" "$path" "$conns" "$close" "$client"
    done
  done
  cat "$report"
  log "pairs written to $report"
}

# ---- profile mode ------------------------------------------------------------------------------
if [ $profile = 1 ]; then
  set +o pipefail   # the reports below are cut with head
  date_tag=$(date +%F)
  host_tag=$(hostname -s 2>/dev/null || echo host)
  report=$root/bench/results/$date_tag-$host_tag-profile.md
  mkdir -p "$root/bench/results"
  {
    echo "# portico profile, $date_tag"
    echo
    echo "- machine: $host_tag, $cpu_model, $ncpu usable cores; host bench-portico pinned to $server_cpus, wrk on $wrk_cpus"
    echo "- workloads: keep-alive GET /hello (64 connections), then GET /file/1m.bin (16 connections)"
    echo
  } >"$report"
  port=$(free_port)
  if perf stat -e instructions true 2>&1 | grep -q 'not supported\|not counted' || ! perf stat -e instructions true >/dev/null 2>&1; then
    log "perf cannot count instructions here: profiling with callgrind"
    taskset -c "$server_cpus" valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out" \
      "$bin/bench-portico" "$port" "$tmp/files" >"$tmp/vg.out" 2>&1 &
    pid_of[vg]=$!; started+=("${pid_of[vg]}"); port_of[vg]=$port; scheme_of[vg]=http
    for i in $(seq 100); do curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$port/hello" && break; sleep 0.2; done
    duration=10 run_wrk vg /hello 64 0 >"$tmp/vg1"
    duration=5 run_wrk vg /file/1m.bin 16 0 >"$tmp/vg2"
    stop_server vg
    {
      echo "## callgrind (user space only; instructions), self cost"
      echo
      echo '```'
      callgrind_annotate --threshold=99 "$tmp/callgrind.out" 2>/dev/null | awk '/file:function/ { on = 1; next } on' \
        | sed -n '2,45p' | cut -c1-170
      echo '```'
      echo
      echo "## callgrind, inclusive cost"
      echo
      echo '```'
      callgrind_annotate --inclusive=yes --threshold=99 "$tmp/callgrind.out" 2>/dev/null \
        | awk '/file:function/ { on = 1; next } on' | grep -v -e '/work/' -e 'below main' -e 'ld-linux' | sed -n '2,45p' | cut -c1-170
      echo '```'
    } >>"$report"
  else
    log "profiling with perf (instructions)"
    start_server prof portico 0
    perf record -e instructions -g -o "$tmp/perf.data" -p "${pid_of[prof]}" -- sleep $((duration + 1)) >/dev/null 2>&1 &
    rec=$!
    run_wrk prof /hello 64 0 >/dev/null
    wait $rec || true
    { echo "## perf (instructions), self cost"; echo; echo '```'
      perf report -i "$tmp/perf.data" --no-children --stdio -g none --sort dso,sym 2>/dev/null | grep -E '^ +[0-9]' | head -40
      echo '```'; } >>"$report"
    stop_server prof
  fi
  if perf record -e cpu-clock -o "$tmp/probe.data" true >/dev/null 2>&1; then
    log "sampling with perf cpu-clock (kernel and user time)"
    start_server prof2 portico 0
    for spec in "/hello 64" "/file/1m.bin 16"; do
      set -- $spec
      perf record -e cpu-clock -F 2000 -g -o "$tmp/clock.data" -p "${pid_of[prof2]}" -- sleep "$duration" >/dev/null 2>&1 &
      rec=$!
      run_wrk prof2 "$1" "$2" 0 >"$tmp/clock.res"
      wait $rec || true
      { echo; echo "## perf cpu-clock samples, GET $1 ($2 connections; $(cut -d' ' -f1 "$tmp/clock.res") req/s under perf)"; echo
        echo '```'
        perf report -i "$tmp/clock.data" --no-children --stdio -g none --sort dso,sym 2>/dev/null | grep -E '^ +[0-9]' | head -45
        echo '```'; } >>"$report"
    done
    stop_server prof2
  fi
  cat "$report"
  log "profile written to $report"
  exit 0
fi

# ---- the measurements --------------------------------------------------------------------------
http_servers=(portico mhd evhttp nginx nginx-sendfile h2o)
tls_servers=(portico mhd evhttp nginx h2o)
small_servers=(portico mhd evhttp nginx h2o)   # sendfile changes nothing for small answers
# HTTP/2 (h2c, prior knowledge): libmicrohttpd and evhttp speak HTTP/1.x only.
h2_servers=(portico nginx nginx-sendfile h2o)
h2_small_servers=(portico nginx h2o)

# id|title|path|connections|close|tls|client|servers
workloads=(
  "ka-hello|Keep-alive GET /hello (13 B), 64 conns|/hello|64|0|0|wrk|${small_servers[*]}"
  "ka-empty|Keep-alive GET /empty (status response), 64 conns|/empty|64|0|0|wrk|${small_servers[*]}"
  "close-hello|New connection per request, GET /hello, 64 conns|/hello|64|1|0|wrk|${small_servers[*]}"
  "file-4k|Keep-alive 4 KiB file, 64 conns|/file/4k.bin|64|0|0|wrk|${http_servers[*]}"
  "file-1m|Keep-alive 1 MiB file, 16 conns|/file/1m.bin|16|0|0|wrk|${http_servers[*]}"
  "file-64m|Keep-alive 64 MiB file, 4 conns|/file/64m.bin|4|0|0|wrk|${http_servers[*]}"
  # Streamed bodies: the same 16 pieces of 64 KiB with the length known and unknown (chunked).
  "stream-fixed|Keep-alive 1 MiB streamed in 64 KiB pieces, known length, 16 conns|/stream/fixed|16|0|0|wrk|portico"
  "stream-chunked|Keep-alive 1 MiB streamed in 64 KiB pieces, unknown length (chunked), 16 conns|/stream/chunked|16|0|0|wrk|portico"
  "tls-hello|HTTPS keep-alive GET /hello, 64 conns|/hello|64|0|1|wrk|${tls_servers[*]}"
  "tls-file-1m|HTTPS keep-alive 1 MiB file, 16 conns|/file/1m.bin|16|0|1|wrk|${tls_servers[*]}"
  "tls-handshake|HTTPS new connection per request (wrk: resumption offered), 64 conns|/hello|64|1|1|wrk|${tls_servers[*]}"
  "tls-full|HTTPS full TLS handshake per request (no resumption), 64 conns|/hello|64|1|1|full-tls|${tls_servers[*]}"
  # HTTP/2 on one core, h2load: the small answer with 16 streams per connection, the files with
  # fewer streams in flight as they grow.
  "h2-hello|HTTP/2 (h2c) GET /hello (13 B), 16 conns × 16 streams|/hello|16|0|5|h2load:16|${h2_small_servers[*]}"
  "h2-file-4k|HTTP/2 (h2c) 4 KiB file, 16 conns × 4 streams|/file/4k.bin|16|0|5|h2load:4|${h2_servers[*]}"
  "h2-file-1m|HTTP/2 (h2c) 1 MiB file, 16 conns × 1 stream|/file/1m.bin|16|0|5|h2load:1|${h2_servers[*]}"
)
if [ "$tls_cpus" != "$server_cpus" ]; then
  # The same HTTPS workloads on one core (portico: its loop and a pool of one thread on it).
  workloads+=(
    "tls1-hello|1 core: HTTPS keep-alive GET /hello, 64 conns|/hello|64|0|2|wrk|${tls_servers[*]}"
    "tls1-file-1m|1 core: HTTPS keep-alive 1 MiB file, 16 conns|/file/1m.bin|16|0|2|wrk|${tls_servers[*]}"
    "tls1-handshake|1 core: HTTPS new connection per request (resumption offered), 64 conns|/hello|64|1|2|wrk|${tls_servers[*]}"
    "tls1-full|1 core: HTTPS full TLS handshake per request, 64 conns|/hello|64|1|2|full-tls|${tls_servers[*]}"
  )
fi

multi_servers=(portico nginx h2o)   # libmicrohttpd and evhttp run one thread by design
if [ "$multi_n" -gt 1 ]; then
  workloads+=(
    "multi-hello|$multi_n cores: Keep-alive GET /hello (13 B), 256 conns|/hello|256|0|3|wrk|${multi_servers[*]}"
    "multi-file-4k|$multi_n cores: Keep-alive 4 KiB file, 256 conns|/file/4k.bin|256|0|3|wrk|${multi_servers[*]}"
    "multi-tls-file-4k|$multi_n cores: HTTPS keep-alive 4 KiB file, 256 conns|/file/4k.bin|256|0|4|wrk|${multi_servers[*]}"
  )
fi

if [ -n "${BENCH_WORKLOADS:-}" ]; then
  kept=()
  for w in "${workloads[@]}"; do [[ " $BENCH_WORKLOADS " == *" ${w%%|*} "* ]] && kept+=("$w"); done
  workloads=("${kept[@]}")
fi
# The memory per idle HTTP/2 connection is not a throughput row: asked for by its id, or with all.
idle_h2=1
if [ -n "${BENCH_WORKLOADS:-}" ] && [[ " $BENCH_WORKLOADS " != *" h2-idle "* ]]; then idle_h2=0; fi
if [ $pairs = 1 ]; then profile_pairs; exit 0; fi

log "starting servers"
for s in "${http_servers[@]}"; do start_server "$s" "$s" 0; done
for s in "${tls_servers[@]}"; do start_server "tls-$s" "$s" 1; done
if [ "$tls_cpus" != "$server_cpus" ]; then
  for s in "${tls_servers[@]}"; do start_server "tls1-$s" "$s" 2; done
fi
if [ "$multi_n" -gt 1 ]; then
  for s in "${multi_servers[@]}"; do start_server "multi-$s" "$s" 3; start_server "multi-tls-$s" "$s" 4; done
fi
for w in "${workloads[@]}"; do
  IFS='|' read -r _ _ _ _ _ tls _ _ <<<"$w"
  if [ "$tls" = 5 ]; then
    for s in "${h2_servers[@]}"; do start_server "h2-$s" "$s" 5; done
    break
  fi
done

total_runs=0
for w in "${workloads[@]}"; do IFS='|' read -r _ _ _ _ _ _ _ list <<<"$w"; set -- $list; total_runs=$((total_runs + $# * repeats)); done
log "$total_runs runs of ${duration} s (about $(( total_runs * (duration + 1) / 60 + 1 )) min)"
run_no=0
for w in "${workloads[@]}"; do
  IFS='|' read -r id title path conns close tls client list <<<"$w"
  for rep in $(seq "$repeats"); do
    for s in $list; do   # servers interleaved within each repeat
      key=$s
      [ "$tls" = 1 ] && key=tls-$s
      [ "$tls" = 2 ] && key=tls1-$s
      [ "$tls" = 3 ] && key=multi-$s
      [ "$tls" = 4 ] && key=multi-tls-$s
      [ "$tls" = 5 ] && key=h2-$s
      run_no=$((run_no + 1))
      ensure_up "$key" || { echo fail >>"$tmp/res/$id.$s"; continue; }
      res=$(run_wrk "$key" "$path" "$conns" "$close" "$client")
      if ! alive "${pid_of[$key]}"; then
        # The server went away during the run: the run says nothing about it; once more.
        log "[$run_no/$total_runs] $id $s: server gone during the run ($res), run again"
        ensure_up "$key" || { echo fail >>"$tmp/res/$id.$s"; continue; }
        res=$(run_wrk "$key" "$path" "$conns" "$close" "$client")
      fi
      log "[$run_no/$total_runs] $id $s: $res"
      echo "$res" >>"$tmp/res/$id.$s"
    done
  done
done

# ---- idle connections: resident memory per connection ------------------------------------------
# Fresh instances: memory freed by earlier runs would hide the growth.
idle_count=1000
declare -A idle_kib
idle_modes=(0 1)
[ $idle_h2 = 1 ] && idle_modes+=(5)
for tls in "${idle_modes[@]}"; do
  for s in portico mhd evhttp nginx h2o; do
    # HTTP/2: the servers that speak it (h2c with prior knowledge).
    [ "$tls" = 5 ] && [ "$s" != portico ] && [ "$s" != nginx ] && [ "$s" != h2o ] && continue
    key=idle-$s-$tls
    start_server "$key" "$s" "$tls" || continue
    sleep 0.3
    before=$(mem_kib "$key" VmRSS)
    mkfifo "$tmp/idle.in"
    targ=""
    [ "$tls" = 1 ] && targ=tls
    [ "$tls" = 5 ] && targ=h2
    "$bin/bench-idle-clients" "${port_of[$key]}" $idle_count $targ <"$tmp/idle.in" >"$tmp/idle.out" 2>&1 &
    cpid=$!
    started+=("$cpid")
    exec 7>"$tmp/idle.in"
    for i in $(seq 600); do grep -q '^ready' "$tmp/idle.out" && break; kill -0 $cpid 2>/dev/null || break; sleep 0.1; done
    sleep 0.5
    if grep -q '^ready' "$tmp/idle.out"; then
      after=$(mem_kib "$key" VmRSS)
      idle_kib[$s.$tls]=$(awk -v a="$after" -v b="$before" -v n=$idle_count 'BEGIN { printf "%.1f", (a - b) / n }')
    else
      idle_kib[$s.$tls]="fail"
      log "idle clients against $key: $(tail -2 "$tmp/idle.out")"
    fi
    exec 7>&-
    wait $cpid 2>/dev/null || true
    rm -f "$tmp/idle.in"
    log "idle $s tls=$tls: ${idle_kib[$s.$tls]} KiB per connection"
    stop_server "$key"
  done
done

# ---- full TLS handshakes per second by pool size (portico) -------------------------------------
# Server on the first N CPUs with a pool of N threads; the clients on CPUs of their own.
hs_clients=$wrk_cpus
[ "$ncpu" -ge 10 ] && hs_clients=$(join "${cpus[@]:6:4}")
read -ra _hc <<<"$(expand_cpus "$hs_clients")"
declare -A hs_rate=()
hs_sizes=()
for n in 1 2 4; do
  [ "$n" -le "$ncpu" ] || continue
  hs_cpus=$(join "${cpus[@]:0:$n}")
  overlap=0
  for c in $(expand_cpus "$hs_cpus"); do for d in "${_hc[@]}"; do [ "$c" = "$d" ] && overlap=1; done; done
  [ $overlap = 0 ] || continue
  hs_sizes+=("$n")
  rates=()
  for r in $(seq "$repeats"); do
    hs_port=$(free_port)
    UV_THREADPOOL_SIZE=$n taskset -c "$hs_cpus" "$bin/bench-portico" "$hs_port" "$tmp/files" "$tmp/cert.pem" \
      "$tmp/key.pem" >"$tmp/hs.out" 2>&1 &
    hs_pid=$!
    started+=("$hs_pid")
    for i in $(seq 100); do curl -skf -o /dev/null --max-time 2 "https://127.0.0.1:$hs_port/hello" && break; sleep 0.1; done
    out=$(timeout $((duration + 30)) taskset -c "$hs_clients" "$bin/bench-handshake-clients" "$hs_port" 64 "$duration" 2>&1) || true
    end_process "$hs_pid"
    rates+=("$(awk '/^RESULT/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                               if (v["duration_us"] > 0) printf "%.0f", v["requests"] / (v["duration_us"] / 1e6) }' <<<"$out")")
  done
  hs_rate[$n]=$(printf '%s\n' "${rates[@]}" | sort -n | awk '{ a[NR] = $1 } END { if (NR) print a[int((NR + 1) / 2)] }')
  log "full handshakes, pool $n on CPUs $hs_cpus: ${hs_rate[$n]:-n/a}/s"
done

# ---- http_async_call delay during a TLS handshake storm ----------------------------------------
# Once with the pool filling the server's CPUs (the equal-cores setting of the HTTPS runs), once
# with one CPU more, which the loop thread then need not share with handshake steps.
storm_ms=$((duration * 1000))
spare_cpu=""
[ "$ncpu" -ge 7 ] && [ -z "${BENCH_TLS_CPUS:-}" ] && spare_cpu=${cpus[6]}
alat_runs=("alat:$tls_cpus")
[ -n "$spare_cpu" ] && alat_runs+=("alat-spare:$tls_cpus,$spare_cpu")
for run in "${alat_runs[@]}"; do
  name=${run%%:*} run_cpus=${run#*:}
  alat_port=$(free_port)
  UV_THREADPOOL_SIZE=$tls_n taskset -c "$run_cpus" "$bin/bench-async-latency" "$alat_port" "$tmp/cert.pem" \
    "$tmp/key.pem" 1000 "$storm_ms" >"$tmp/$name.out" 2>&1 &
  alat_pid=$!
  started+=("$alat_pid")
  for i in $(seq 300); do grep -q '^storm' "$tmp/$name.out" && break; kill -0 $alat_pid 2>/dev/null || break; sleep 0.1; done
  # 64 clients that each open one full TLS handshake after the other: 64 handshakes under way.
  timeout $((duration + 30)) taskset -c "$wrk_cpus" "$bin/bench-handshake-clients" "$alat_port" 64 $((duration + 2)) \
    >"$tmp/$name.clients" 2>&1 || true
  for i in $(seq 100); do kill -0 $alat_pid 2>/dev/null || break; sleep 0.1; done
  log "$name (CPUs $run_cpus): $(grep async-latency "$tmp/$name.out" | tr '\n' ' ')"
done

# ---- micro-benchmarks --------------------------------------------------------------------------
min_time=0.5
[ $quick = 1 ] && min_time=0.1
taskset -c "$server_cpus" "$bin/bench-micro" --benchmark_min_time=$min_time --benchmark_format=csv \
  >"$tmp/micro.csv" 2>/dev/null || log "micro-benchmarks failed"

# ---- report ------------------------------------------------------------------------------------
median_line() {  # the run with the median req/s
  sort -g -k1,1 "$1" | grep -v fail | awk '{ l[NR] = $0 } END { if (NR) print l[int((NR + 1) / 2)] }'
}
peak_max() { grep -v fail "$1" | awk 'BEGIN { m = 0 } $6 > m { m = $6 } END { print m }'; }
# A row left out (BENCH_WORKLOADS) has no figure: empty, not a failure that would end the report.
rps_of() { local f=$tmp/res/$1.$2; [ -f "$f" ] || return 0; median_line "$f" | cut -d' ' -f1; }
ratio() {  # portico's req/s over the peer's
  local p q
  p=$(rps_of "$1" portico); q=$(rps_of "$1" "$2")
  if [ -n "$p" ] && [ -n "$q" ] && [ "$q" != 0 ]; then awk -v p="$p" -v q="$q" 'BEGIN { printf "%.2f", p / q }'; else echo "n/a"; fi
}
best_peer() {  # WORKLOAD -> "peer ratio" of the fastest peer in that workload, or empty
  local id=$1 list=$2 best="" best_rps=0 s q
  for s in $list; do
    [ "$s" = portico ] && continue
    q=$(rps_of "$id" "$s")
    [ -n "$q" ] || continue
    if awk -v q="$q" -v b="$best_rps" 'BEGIN { exit !(q > b) }'; then best=$s; best_rps=$q; fi
  done
  # A portico-only row has no peer: nothing to say, and no failure.
  if [ -n "$best" ]; then echo "$best $(ratio "$id" "$best")"; fi
}
verdict() {  # value op limit -> met / MISSED
  awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {
    if (v == "n/a" || v == "fail" || v == "") { print "n/a"; exit }
    ok = (op == ">=") ? (v >= l) : (v <= l); print ok ? "met" : "**missed**" }'
}

date_tag=$(date +%F)
host_tag=$(hostname -s 2>/dev/null || echo host)
suffix=${BENCH_TAG:+-$BENCH_TAG}
[ $quick = 1 ] && suffix=$suffix-quick
report=$root/bench/results/$date_tag-$host_tag$suffix.md
mkdir -p "$root/bench/results"
rsa_sign=$(taskset -c "$server_cpus" openssl speed -seconds 1 rsa2048 2>/dev/null | awk '$1 == "rsa" && $2 == "2048" { print $6 }')
ver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "?"; }
{
  echo "# portico benchmarks, $date_tag ($([ $quick = 1 ] && echo quick || echo full) run)"
  echo
  echo "- Machine: $host_tag, $cpu_model; $ncpu usable CPUs (nproc $(nproc)${quota_cpus:+, cgroup quota $quota_cpus})."
  echo "- Pinning (taskset): plain-HTTP servers, and the \"1 core\" HTTPS rows, on CPU $server_cpus (portico's loop and a pool of one thread share it); HTTPS servers on CPUs $tls_cpus ($tls_n core(s): nginx $tls_n worker(s), h2o $tls_n thread(s), portico's loop and $tls_n pool thread(s); libmicrohttpd and evhttp use one thread by design); wrk on CPUs $wrk_cpus with $wrk_threads thread(s)."
  if [ "$multi_n" -gt 1 ]; then
    echo "- The \"$multi_n cores\" rows: every server on CPUs $multi_cpus (portico $multi_n loops and a pool of $multi_n threads, nginx $multi_n workers, h2o $multi_n threads); wrk as above."
  fi
  if grep -q '|5|h2load' <<<"$(printf '%s\n' "${workloads[@]}")"; then
    echo "- The HTTP/2 rows: h2c with prior knowledge (every server of a row alike), servers on CPU $server_cpus (nginx with http2 on its listener, h2o's plain listener, portico with HTTP_OPT_HTTP2 bit 2), h2load $(ver nghttp2-client) on CPUs $wrk_cpus with up to $wrk_threads thread(s); p50/p99 from h2load's per-request log; errors are h2load's failed/errored requests (failed counts errored and non-2xx answers too)."
  fi
  echo "- Each figure: median of $repeats run(s) of $duration s (by req/s); servers interleaved within each repeat; peak RSS is the largest VmHWM of the server's processes during a run."
  echo "- portico $rev (Release), nginx $(ver nginx-light), h2o $(ver h2o), libmicrohttpd $(ver libmicrohttpd12), libevent $(ver libevent-2.1-7), wrk $(ver wrk), OpenSSL $(openssl version | cut -d' ' -f2)."
  echo "- Files are random bytes made for the run; the certificate is a fresh self-signed RSA-2048 one (TLS 1.3 negotiated by every server). One core signs ${rsa_sign:-?} RSA-2048 handshakes/s (openssl speed); wrk offers each reconnecting slot's previous session, so most of its new TLS connections are resumptions (for every server alike); the full-handshake row uses bench-handshake-clients, which never offers one."
  echo "- The machine is shared with other work (builds of other developers): single runs can be off by 10-20 %; ratios of servers measured side by side are steadier than absolute numbers."
  if [ ${#restarts[@]} -gt 0 ]; then
    echo "- Servers found gone and started again (a run during which its server went was run once more):"
    for r in "${restarts[@]}"; do echo "  - $r"; done
  fi
  echo
  echo "## Throughput"
  echo
  echo "| workload | server | req/s | MB/s | p50 ms | p99 ms | peak RSS MiB | errors | portico ÷ server |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  for w in "${workloads[@]}"; do
    IFS='|' read -r id title path conns close tls client list <<<"$w"
    for s in $list; do
      f=$tmp/res/$id.$s
      line=$( [ -f "$f" ] && median_line "$f" || true)
      if [ -z "$line" ]; then echo "| $title | $s | fail | | | | | | |"; continue; fi
      read -r rps mbps p50 p99 errs _ <<<"$line"
      peak=$(peak_max "$f")
      r="—"; [ "$s" != portico ] && r=$(ratio "$id" "$s")
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$title" "$s" "$rps" "$mbps" "$p50" "$p99" \
        "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')" "$errs" "$r"
    done
  done
  echo
  echo "## Targets"
  echo
  echo "| target | measured | verdict |"
  echo "|---|---:|---|"
  t() { echo "| $1 | $2 | $(verdict "$2" "$3" "$4") |"; }
  # Every workload against its fastest peer: on one core (plain HTTP and the "1 core" HTTPS rows),
  # and the HTTPS rows on the HTTPS CPUs.
  for w in "${workloads[@]}"; do
    IFS='|' read -r id title _ _ _ _ _ list <<<"$w"
    bp=$(best_peer "$id" "$list")
    if [ -n "$bp" ]; then t "$title: ≥ 1.0× the best peer (${bp% *})" "${bp#* }" ">=" 1.0; fi
  done
  # portico's own scaling: the 4 KiB file on the multi-core rows' loops against one loop on one core.
  if [ "$multi_n" -gt 1 ]; then
    m4=$(rps_of multi-file-4k portico); m1=$(rps_of file-4k portico)
    scaling=n/a
    [ -n "$m4" ] && [ -n "$m1" ] && [ "$m1" != 0 ] && scaling=$(awk -v a="$m4" -v b="$m1" 'BEGIN { printf "%.2f", a / b }')
    t "4 KiB file: $multi_n loops on $multi_n cores ≥ 3.5× one loop on one core" "$scaling" ">=" 3.5
  fi
  # Chunked framing of a body of unknown length costs at most a few per cent.
  sf=$(rps_of stream-fixed portico); sc=$(rps_of stream-chunked portico)
  chunked_ratio=n/a
  [ -n "$sf" ] && [ -n "$sc" ] && [ "$sf" != 0 ] && chunked_ratio=$(awk -v c="$sc" -v f="$sf" 'BEGIN { printf "%.2f", c / f }')
  t "1 MiB stream, unknown length (chunked) ≥ 0.95× the known length" "$chunked_ratio" ">=" 0.95
  storm_p99=$(grep 'async-latency tls-storm' "$tmp/alat.out" | sed 's/.*p99_us=\([0-9.]*\).*/\1/' || true)
  t "queued call during a TLS handshake storm, p99 ≤ 1000 µs" "${storm_p99:-n/a}" "<=" 1000
  t "idle keep-alive connection, HTTP ≤ 2 KiB" "${idle_kib[portico.0]:-n/a}" "<=" 2
  t "idle keep-alive connection, HTTPS ≤ 17 KiB" "${idle_kib[portico.1]:-n/a}" "<=" 17
  if [ $idle_h2 = 1 ]; then
    # Less memory is better: the best (smallest) peer's figure over portico's.
    h2_best="" h2_best_kib=""
    for s in nginx h2o; do
      v=${idle_kib[$s.5]:-fail}
      [ "$v" = fail ] && continue
      if [ -z "$h2_best_kib" ] || awk -v a="$v" -v b="$h2_best_kib" 'BEGIN { exit !(a < b) }'; then h2_best=$s; h2_best_kib=$v; fi
    done
    h2_idle_ratio=n/a
    p5=${idle_kib[portico.5]:-fail}
    if [ -n "$h2_best" ] && [ "$p5" != fail ]; then
      h2_idle_ratio=$(awk -v b="$h2_best_kib" -v p="$p5" 'BEGIN { if (p > 0) printf "%.2f", b / p; else print "n/a" }')
    fi
    t "idle HTTP/2 connection: the best peer's KiB ÷ portico's ≥ 1.0 (${h2_best:-none})" "$h2_idle_ratio" ">=" 1.0
  fi
  echo
  echo "## Resident memory per idle keep-alive connection"
  echo
  echo "$idle_count connections, each after one GET /hello, held idle; (RSS with them − RSS before) / $idle_count, fresh server instance each."
  echo
  if [ $idle_h2 = 1 ]; then
    echo "HTTP/2 column: bench-idle-clients opens each connection with prior knowledge (h2c), makes one GET /hello on stream 1, acknowledges the server's SETTINGS and holds it."
    echo
    echo "| server | HTTP KiB/conn | HTTPS KiB/conn | HTTP/2 (h2c) KiB/conn |"
    echo "|---|---:|---:|---:|"
    for s in portico mhd evhttp nginx h2o; do
      echo "| $s | ${idle_kib[$s.0]:-n/a} | ${idle_kib[$s.1]:-n/a} | ${idle_kib[$s.5]:-n/a} |"
    done
  else
    echo "| server | HTTP KiB/conn | HTTPS KiB/conn |"
    echo "|---|---:|---:|"
    for s in portico mhd evhttp nginx h2o; do echo "| $s | ${idle_kib[$s.0]:-n/a} | ${idle_kib[$s.1]:-n/a} |"; done
  fi
  echo
  echo "## Full TLS handshakes per second by pool size (portico)"
  echo
  echo "Server on the first N usable CPUs with a pool of N threads; 64 client threads (bench-handshake-clients, CPUs $hs_clients) each run one full handshake and one GET /hello after the other; median of $repeats run(s) of $duration s."
  echo
  echo "| pool threads (= CPUs) | handshakes/s |"
  echo "|---:|---:|"
  for n in "${hs_sizes[@]}"; do echo "| $n | ${hs_rate[$n]:-n/a} |"; done
  echo
  echo "## Delay of a call queued with http_async_call"
  echo
  echo "One call per millisecond from another thread; delay = start of the call on the loop thread − the moment it was queued. Storm: 64 client threads (bench-handshake-clients) each run one full TLS handshake and one GET /hello after the other; pool of $tls_n thread(s). The server runs on the HTTPS runs' CPUs ($tls_cpus, which the pool fills)$(if [ -n "$spare_cpu" ]; then echo ", and once more with CPU $spare_cpu added, which leaves the loop a core of its own"; else echo " (no spare CPU for a second run)"; fi)."
  echo
  echo "| server CPUs | phase | samples | lost | p50 µs | p99 µs | max µs | handshakes/s |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|"
  for run in "${alat_runs[@]}"; do
    name=${run%%:*} run_cpus=${run#*:}
    grep 'async-latency' "$tmp/$name.out" | while read -r _ phase rest; do
      declare -A kv=()
      for f in $rest; do kv[${f%%=*}]=${f#*=}; done
      echo "| $run_cpus | $phase | ${kv[samples]:-} | ${kv[lost]:-} | ${kv[p50_us]:-} | ${kv[p99_us]:-} | ${kv[max_us]:-} | ${kv[requests_per_s]:-} |"
    done
  done
  echo
  echo "## Micro-benchmarks (Google Benchmark, CPU $server_cpus)"
  echo
  echo "| benchmark | ns per call | calls/s |"
  echo "|---|---:|---:|"
  # csv: name,iterations,real_time,cpu_time,time_unit,...
  grep '^"BM_' "$tmp/micro.csv" 2>/dev/null | awk -F, '{
    gsub(/"/, "", $1); t = $4; u = $5
    if (u == "us") t *= 1000; else if (u == "ms") t *= 1e6
    printf "| %s | %.1f | %.0f |\n", $1, t, 1e9 / t }' || true
} >"$report"
cat "$report"
log "results written to $report"
exit 0
}
