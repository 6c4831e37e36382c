#!/usr/bin/env bash
# Installs the Debian packages portico needs to build and test, only those that are missing.
# Usage: scripts/install-deps.sh [--fuzz] [--bench] [--valgrind] [--trace] [--scan] [--slow]
set -euo pipefail

packages=(cmake g++ make pkg-config libuv1-dev libssl-dev libhttp-parser-dev libgtest-dev
          curl openssl python3 ca-certificates chromium wrk apache2-utils
          libwslay-dev python3-websockets libnghttp2-dev nghttp2-client python3-h2)
for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --bench) packages+=(libbenchmark-dev libmicrohttpd-dev libevent-dev nginx-light h2o) ;;
    --valgrind) packages+=(valgrind) ;;
    --trace) packages+=(strace linux-perf) ;;
    --scan) packages+=(testssl.sh) ;;
    --slow) packages+=(slowhttptest nginx curl python3) ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: apt-get is not available; install these Debian packages by hand: ${missing[*]}" >&2
  exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "install-deps: not root and no sudo; as root run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
