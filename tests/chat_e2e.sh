#!/usr/bin/env bash
# portico-chat end to end: tests/chat_e2e.py (the page, the refusals, the WebSocket with
# python3-websockets and with raw frames, the event stream), curl -N reading the event stream
# while a message goes by, the close codes in the access log, and a clean stop.  Bounded in time.
set -uo pipefail

src=${PORTICO_SOURCE_DIR:?}
bin=${PORTICO_BINARY_DIR:?}
chat=$bin/examples/portico-chat
[ -x "$chat" ] || { echo "FAIL: portico-chat not built at $chat (libwslay-dev: scripts/install-deps.sh)"; exit 1; }
if ! /usr/bin/python3 -c 'import websockets' 2>/dev/null || ! command -v curl >/dev/null; then
  bash "$src/scripts/install-deps.sh" || { echo "FAIL: python3-websockets or curl missing and not installable"; exit 1; }
fi

source "$src/tests/support/e2e.sh" chat_e2e
source "$src/scripts/ports.sh"  # PORTICO_TEST_PORT_BASE
base=$(port_block chat_e2e)
start_example "$chat" "$base-$((base + 99))"
url=$server_url
port=$server_port
cpid=$server_pid

timeout 180 /usr/bin/python3 "$src/tests/chat_e2e.py" 127.0.0.1 "$port"
expect "chat_e2e.py" "$?" 0

# curl decodes the chunked stream and prints each event as it comes (-N: no buffering).
timeout 20 curl -sN --max-time 10 "${url}events" >"$work/events.out" 2>/dev/null &
curl_pid=$!
for _ in $(seq 1 50); do grep -q '^: portico-chat' "$work/events.out" 2>/dev/null && break; sleep 0.1; done
timeout 20 /usr/bin/python3 - "$port" <<'EOF'
import asyncio, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:%s/ws" % sys.argv[1], open_timeout=5, close_timeout=5) as ws:
        await ws.send("seen by curl")
        await asyncio.wait_for(ws.recv(), 5)
asyncio.run(main())
EOF
for _ in $(seq 1 50); do grep -q '^data: seen by curl$' "$work/events.out" 2>/dev/null && break; sleep 0.1; done
kill "$curl_pid" 2>/dev/null
wait "$curl_pid" 2>/dev/null
expect "curl -N reads the event" "$(grep -c '^data: seen by curl$' "$work/events.out")" 1

# The close codes as the server saw them: "peer websocket ID closed: received R, sent S".
for pair in "1000, sent 1000" "1006, sent 1002" "1006, sent 1007" "1006, sent 1009"; do
  expect "a websocket closed with received $pair" "$(grep -c "closed: received $pair\$" "$work/server.out" | sed 's/^0$/none/;s/^[1-9][0-9]*$/some/')" some
done

kill -TERM "$cpid" 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$cpid" 2>/dev/null || break; sleep 0.1; done
wait "$cpid"
expect "portico-chat stops with 0 on SIGTERM" "$?" 0
expect "nothing on stderr" "$(grep -cv '^$' "$work/server.err")" 0
[ -s "$work/server.err" ] && sed 's/^/  stderr: /' "$work/server.err" | head -n 40

e2e_finish
