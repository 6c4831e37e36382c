#!/usr/bin/env bash
# portico-chat in a real browser: headless Chromium loads the chat page, which must open its
# WebSocket (/ws) and its event stream (/events); a message typed into the page must reach a
# second client, and that client's message must show in the page through both.  Chromium is
# driven over its DevTools protocol by tests/chat_browser.py.  Every run is bounded.
set -uo pipefail

src=${PORTICO_SOURCE_DIR:?}
bin=${PORTICO_BINARY_DIR:?}
chat=$bin/examples/portico-chat
[ -x "$chat" ] || { echo "FAIL: portico-chat not built at $chat (libwslay-dev: scripts/install-deps.sh)"; exit 1; }
if ! command -v chromium >/dev/null || ! /usr/bin/python3 -c 'import websockets' 2>/dev/null; then
  bash "$src/scripts/install-deps.sh" || { echo "FAIL: chromium or python3-websockets missing and not installable"; exit 1; }
fi

source "$src/tests/support/e2e.sh" chat_browser
source "$src/scripts/ports.sh"  # PORTICO_TEST_PORT_BASE
base=$(port_block chat_browser)
start_example "$chat" "$base-$((base + 49))"
port=$server_port
cpid=$server_pid
devtools=$(free_port $((base + 50)) $((base + 99))) || { echo "FAIL: no free port for DevTools"; exit 1; }

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile"
       --remote-debugging-address=127.0.0.1 --remote-debugging-port="$devtools")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
timeout 120 chromium "${flags[@]}" about:blank >"$work/chromium.out" 2>&1 &
bpid=$!

timeout 100 /usr/bin/python3 "$src/tests/chat_browser.py" "$port" "$devtools"
rc=$?
[ "$rc" -ne 0 ] && sed 's/^/  portico-chat: /' "$work/server.out"

kill -TERM "$bpid" 2>/dev/null
wait "$bpid" 2>/dev/null
kill -TERM "$cpid" 2>/dev/null
wait "$cpid"
expect "portico-chat exits on SIGTERM" "$?" 0
expect "chat_browser.py" "$rc" 0
e2e_finish
