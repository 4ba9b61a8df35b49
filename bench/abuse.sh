#!/usr/bin/env bash
# Abusive clients at scale: half-closing clients, stalled heads and chunked
# bodies, clients that never read, and a graceful stop under busy keep-alive
# clients. Prints one table: how many connections the server released and
# when, its memory, and the latency of a normal client meanwhile.
#
# Usage: bench/abuse.sh [--quick] [--out FILE] path/to/talomer
# Needs root (for unshare). Takes about eight minutes with the defaults
# (--quick: about two); never run by the tests or CI.
#
# Everything runs in a private network namespace (loopback only, its own
# port range and listen limits) with the descriptor limit raised for the
# server and the clients; bench/abuse.py drives the scenarios, each against
# a fresh server in a fresh working directory. The environment variables
# (ABUSE_*) are described in bench/README.md.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${ABUSE_INSIDE:-}" != 1 ]; then
  quick=()
  out=
  while [ $# -gt 0 ]; do
    case $1 in
      --quick) quick=(--quick); shift ;;
      --out) out=$2; shift 2 ;;
      -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
      *) break ;;
    esac
  done
  if [ $# -ne 1 ] || [ ! -x "$1" ]; then
    echo "usage: bench/abuse.sh [--quick] [--out FILE] path/to/talomer" >&2
    exit 2
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "bench/abuse.sh needs root (unshare --net)" >&2
    exit 2
  fi
  bin=$(realpath "$1")
  # A last-resort bound for the whole run; each phase has its own.
  limit=${ABUSE_TOTAL_LIMIT:-1800}
  run() {
    ABUSE_INSIDE=1 timeout --kill-after=15 "$limit" \
      unshare --net -- "$BASH" "$HERE/abuse.sh" "${quick[@]}" "$bin"
  }
  if [ -n "$out" ]; then
    mkdir -p "$(dirname "$out")"
    run 2>&1 | tee "$out"
    exit "${PIPESTATUS[0]}"
  fi
  run
  exit $?
fi

# Inside the namespace. Thousands of connections per phase, and phases back
# to back: the same room as the load test's.
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
bench_namespace_setup
exec python3 "$HERE/abuse.py" "$@"
