# Sourced by the end-to-end shell tests: a work folder removed on exit, every background process
# still running then killed, failures counted, and an example server started on a port range.
# Usage: source e2e.sh NAME  (NAME names the work folder and the summary line of e2e_finish)
e2e_name=$1
# The Python scripts share tests/checks.py: no bytecode written into the source tree.
export PYTHONDONTWRITEBYTECODE=1
work=$(mktemp -d "${TMPDIR:-/tmp}/portico-$e2e_name.XXXXXX")
e2e_cleanup() {
  local p
  for p in $(jobs -p); do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap e2e_cleanup EXIT

passed=0
failed=0
expect() {
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1: got [$2], wanted [$3]"; fi
}
e2e_finish() {
  echo "$e2e_name: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# start_example PROGRAM PORTS [ARGS...]: runs an example server on the port range PORTS ("a-b")
# with its output in $work/server.out and server.err, and waits for its "Press Ctrl-C" banner;
# sets server_pid, server_url and server_port, or ends the test.
start_example() {
  local program=$1 ports=$2
  shift 2
  "$program" --port "$ports" "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 100); do grep -q '^Press Ctrl-C' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  server_url=$(grep -Eo 'http://[0-9.]+:[0-9]+/' "$work/server.out" | head -n 1)
  [ -n "$server_url" ] || { echo "FAIL: $program did not start"; cat "$work/server.err"; exit 1; }
  server_port=${server_url##*:}
  server_port=${server_port%/}
}
