# shellcheck shell=bash
# Ports of the test suite and the scripts, all taken from one setting so that they can run beside
# other servers on the machine: PORTICO_TEST_PORT_BASE (default 20000) is the first of 11000
# ports.  The test programs' servers take the first free port of base .. base+9999
# (tests/support/harness.cpp); each script has a block of 100 ports above that (port_block) and
# its servers take the first free port of a part of it, so that runs side by side do not fight.
# Sourced by bash scripts; it exits the script when the setting is not usable.
portico_port_base=${PORTICO_TEST_PORT_BASE:-20000}
if ! [[ "$portico_port_base" =~ ^[0-9]+$ ]] || [ "$portico_port_base" -lt 1024 ] ||
   [ "$portico_port_base" -gt 54535 ]; then
  echo "PORTICO_TEST_PORT_BASE=$portico_port_base: give a port from 1024 to 54535" >&2
  exit 2
fi

# port_block NAME: the first port of the script's block of 100.
port_block() {
  local slot
  case "$1" in
    file_server_e2e) slot=0 ;;
    consumer_install) slot=1 ;;
    file_server_browser) slot=2 ;;
    windows) slot=3 ;;
    slow_clients) slot=4 ;;
    bench) slot=5 ;;
    tls_scan) slot=6 ;;
    embedding_examples) slot=7 ;;
    chat_e2e) slot=8 ;;
    chat_browser) slot=9 ;;
    *) echo "port_block: no block named $1" >&2; return 1 ;;
  esac
  echo $((portico_port_base + 10000 + slot * 100))
}

# free_port FIRST LAST: the first port of FIRST..LAST on which nothing listens on 127.0.0.1 (for
# programs that take one port, not a range); fails when every one is taken.
free_port() {
  local port
  for ((port = $1; port <= $2; port++)); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "free_port: nothing free in $1-$2" >&2
  return 1
}
