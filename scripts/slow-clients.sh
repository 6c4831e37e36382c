#!/usr/bin/env bash
# Slow and idle clients against portico-serve (its default limits) and against nginx (Debian's
# package, one worker, its stock connection limit), side by side, each server under a
# 1024-descriptor limit:
#   slowloris   slowhttptest -H: heads that never end
#   slow body   slowhttptest -B: bodies that trickle in (portico-body-host reads bodies; nginx
#               takes them with its WebDAV PUT)
#   slow read   slowhttptest -X: a large file read a few bytes at a time
#   flood       1100 connects that send nothing, each one the server closes re-opened at once
#               (at most 80 per second), so that the flood keeps every place it can get
# During each attack a normal request (curl, 1 s at most) is sent about every second; the report
# gives how many were answered in time and how many attack connections the server still held
# near the end.  Not part of CI (several minutes); needs scripts/install-deps.sh --slow.
#
# Usage: scripts/slow-clients.sh [BUILD_DIR] [SECONDS_PER_ATTACK]   (default build-release, 40)
set -uo pipefail

root_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root_dir/build-release}
length=${2:-40}
serve=$build/examples/portico-serve
body_host=$build/tests/portico-body-host
for tool in slowhttptest nginx curl python3 ss; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
    { echo "slow-clients: $tool is missing (scripts/install-deps.sh --slow)" >&2; exit 1; }
done
for bin in "$serve" "$body_host"; do
  [ -x "$bin" ] || { echo "slow-clients: $bin is missing; build $build first" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid" 2>/dev/null)" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/upload" "$work/nginx-body"
echo ok >"$work/www/probe.txt"
head -c $((16 << 20)) /dev/urandom >"$work/www/big.bin"

source "$root_dir/scripts/ports.sh"  # PORTICO_TEST_PORT_BASE: free_port, port_block
wait_port() {
  for _ in $(seq 1 50); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  return 1
}

block=$(port_block slow_clients)
p_serve=$(free_port "$block" $((block + 99)))
p_body=$(free_port $((p_serve + 1)) $((block + 99)))
p_nginx=$(free_port $((p_body + 1)) $((block + 99)))
(ulimit -n 1024; exec "$serve" --port "$p_serve" -q "$work/www") >"$work/serve.log" 2>&1 &
pids+=($!)
(ulimit -n 1024; exec "$body_host" "$p_body") >"$work/body.log" 2>&1 &
pids+=($!)
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 768; }
http {
  access_log off;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-body;
  fastcgi_temp_path $work/nginx-body;
  uwsgi_temp_path $work/nginx-body;
  scgi_temp_path $work/nginx-body;
  server {
    listen 127.0.0.1:$p_nginx;
    root $work/www;
    location /upload/ { dav_methods PUT; client_max_body_size 100m; }
  }
}
EOF
(ulimit -n 1024; exec "$nginx_bin" -c "$work/nginx.conf" -g 'daemon off;') >"$work/nginx.log" 2>&1 &
pids+=($!)
for p in "$p_serve" "$p_body" "$p_nginx"; do
  wait_port "$p" || { echo "slow-clients: nothing listens on $p" >&2; cat "$work"/*.log >&2; exit 1; }
done
grep limits: "$work/serve.log"

held_by_server() { ss -Htn state established "( sport = :$1 )" | wc -l; }

# probe PORT PATH SECONDS: one request per second; prints "answered/sent".
probe() {
  local port=$1 path=$2 seconds=$3 ok=0 n=0
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt "$end" ]; do
    local t0=$SECONDS
    code=$(curl -s -o /dev/null --max-time 1 -w '%{http_code}' "http://127.0.0.1:$port$path")
    n=$((n + 1))
    [ "$code" = 200 ] && ok=$((ok + 1))
    [ $SECONDS -eq "$t0" ] && sleep 1
  done
  echo "$ok/$n"
}

# attack NAME PORT PROBE_PATH LABEL COMMAND...: runs the attack (which ends by itself after
# $length seconds) with probes, then counts the attack's connections the server still holds.
attack() {
  local name=$1 port=$2 path=$3 who=$4; shift 4
  sleep 2
  (ulimit -n 8192; "$@") >"$work/attack-$name-$port.log" 2>&1 &
  local apid=$!
  sleep 1
  local answered held
  answered=$(probe "$port" "$path" $((length - 4)))
  held=$(held_by_server "$port")
  for _ in $(seq 1 30); do kill -0 "$apid" 2>/dev/null || break; sleep 1; done
  kill "$apid" 2>/dev/null
  wait "$apid" 2>/dev/null
  printf '%-10s %-18s probes answered within 1 s: %-6s attack connections held near the end: %s\n' \
    "$name" "$who" "$answered" "$held"
}

flood() {
  python3 - "$1" "$length" <<'PY'
import select, socket, sys, time
port, seconds = int(sys.argv[1]), int(sys.argv[2])
def silent():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except (BlockingIOError, OSError):
        pass
    return s
held = [silent() for _ in range(1100)]
end = time.time() + seconds
reopened = 0
while time.time() < end:
    # A socket the server closed (or refused) reads as ready: it is replaced by a new silent one.
    poller = select.poll()
    by_fd = {s.fileno(): s for s in held}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    ready = [by_fd[fd] for fd, _ in poller.poll(0)]
    budget = 8  # per 0.1 s: at most 80 re-opened per second
    for s in ready:
        if budget == 0:
            break
        try:
            gone = s.recv(1) == b""
        except BlockingIOError:
            gone = False
        except OSError:
            gone = True
        if gone:
            held.remove(s)
            s.close()
            held.append(silent())
            reopened += 1
            budget -= 1
    time.sleep(0.1)
print("flood: re-opened", reopened)
PY
}

# run_all LABEL WEB_PORT BODY_LABEL BODY_PORT BODY_PROBE_PATH
run_all() {
  local who=$1 web=$2 body_who=$3 body=$4 body_path=$5
  attack slowloris "$web" /probe.txt "$who" \
    slowhttptest -H -c 1000 -r 200 -i 10 -l "$length" -p 2 -u "http://127.0.0.1:$web/probe.txt"
  attack slow-body "$body" "$body_path" "$body_who" \
    slowhttptest -B -c 1000 -r 200 -i 10 -s 1000000 -t PUT -l "$length" -p 2 \
    -u "http://127.0.0.1:$body/upload/x"
  attack slow-read "$web" /probe.txt "$who" \
    slowhttptest -X -c 1000 -r 200 -w 512 -y 1024 -n 5 -z 32 -k 3 -l "$length" -p 2 \
    -u "http://127.0.0.1:$web/big.bin"
  attack flood "$web" /probe.txt "$who" flood "$web"
}

echo "Each attack runs ${length} s; the servers run with 1024 descriptors."
run_all portico-serve "$p_serve" portico-body-host "$p_body" /
run_all nginx "$p_nginx" nginx "$p_nginx" /probe.txt
