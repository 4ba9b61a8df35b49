#!/usr/bin/env bash
# Abusive clients at scale: half-closing clients, stalled heads and chunked
# bodies, clients that never read, and a graceful stop under busy keep-alive
# clients. Prints one table: how many connections the server released and
# when, its memory, and the latency of a normal client meanwhile.
#
# Usage: bench/abuse.sh [--quick] [--out FILE] path/to/talomer
#        bench/abuse.sh --memory [--conns N] [--slow-pipeline-conns N] [--hold S]
#                       [--kinds K,...] [--servers talomer,nginx] [--image TAG]
#                       [--out FILE] path/to/talomer
# Needs root (for unshare). Takes about eight minutes with the defaults
# (--quick: about two); never run by the tests or CI.
#
# --memory: each server (talomer, then nginx with the same answers) alone in
# a 256 MiB memory group with TCP buffer accounting on, one flood at a time
# (bench/abuse_memory.py); --image TAG adds the container image under podman
# with --memory 256m. Defaults: 15,000 connections held 20 s per flood (the
# slow-pipeline flood, whose clients read on a clock: 60).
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
  memory=()
  mem_opts=()
  while [ $# -gt 0 ]; do
    case $1 in
      --quick) quick=(--quick); shift ;;
      --out) out=$2; shift 2 ;;
      --memory) memory=(--memory); shift ;;
      --conns | --slow-pipeline-conns | --hold | --kinds | --servers | --image)
        [ $# -ge 2 ] || { echo "bench/abuse.sh: $1 needs a value" >&2; exit 2; }
        mem_opts+=("$1" "$2"); shift 2 ;;
      -h | --help) sed -n '2,24p' "$0"; exit 0 ;;
      *) break ;;
    esac
  done
  if [ $# -ne 1 ] || [ ! -x "$1" ]; then
    echo "usage: bench/abuse.sh [--quick] [--out FILE] path/to/talomer" >&2
    echo "       bench/abuse.sh --memory [--conns N] [--slow-pipeline-conns N] [--hold S]" \
      "[--kinds K,...] [--servers talomer,nginx] [--image TAG] [--out FILE] path/to/talomer" >&2
    exit 2
  fi
  if [ ${#mem_opts[@]} -gt 0 ] && [ ${#memory[@]} = 0 ]; then
    echo "bench/abuse.sh: --conns, --slow-pipeline-conns, --hold, --kinds, --servers and" \
      "--image go with --memory" >&2
    exit 2
  fi
  if [ ${#memory[@]} -gt 0 ]; then
    memory+=("${mem_opts[@]}")
    if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
      echo "bench/abuse.sh: --memory needs nginx and curl (scripts/ensure-deps.sh bench)" >&2
      exit 2
    fi
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "bench/abuse.sh needs root (unshare --net)" >&2
    exit 2
  fi
  bin=$(realpath "$1")
  # A last-resort bound for the whole run; each phase has its own.
  limit=${ABUSE_TOTAL_LIMIT:-1800}
  # The machine's TCP memory bounds, which a network namespace does not show.
  ABUSE_TCP_MEM=$(cat /proc/sys/net/ipv4/tcp_mem)
  export ABUSE_TCP_MEM
  # The image mode runs podman from this network namespace (runc will not
  # start a container in the namespace it runs in itself).
  export ABUSE_HOST_NETNS=/proc/$$/ns/net
  run() {
    ABUSE_INSIDE=1 timeout --kill-after=15 "$limit" \
      unshare --net -- "$BASH" "$HERE/abuse.sh" "${quick[@]}" "${memory[@]}" "$bin"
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
if [ "${1:-}" != --memory ]; then
  exec python3 "$HERE/abuse.py" "$@"
fi
shift
args=()
while [ $# -gt 1 ]; do
  args+=("$1")
  shift
done
BIN=$1

# The memory-limited mode. nginx serves what talomer answers, as in
# bench/run.sh: a talomer outside any limit gives the page and the JSON,
# nginx is checked against it, and both stop again; bench/abuse_memory.py
# then starts each of them anew inside a memory group for every flood.
WORK=$(mktemp -d /tmp/talomer-abuse-memory.XXXXXX)
SERVER_CPU=0-$(($(nproc --all) - 1)) # the servers get every processor, as in a pod
trap 'stop_servers; rm -rf "$WORK"' EXIT
start_talomer
prepare_nginx
conns=15000
slow_conns=60
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[i]}" = --conns ] && conns=${args[i + 1]}
  [ "${args[i]}" = --slow-pipeline-conns ] && slow_conns=${args[i + 1]}
done
((slow_conns > conns)) && conns=$slow_conns
export NOFILE=$((conns + 4096)) WORKER_CONNECTIONS=$((conns + 2048))
export LARGE_HEADERS=${ABUSE_NGINX_HEADER_BUFFERS:-1 128k}
NGINX_TEMPLATE=$HERE/nginx-memory.conf.in \
  write_nginx_conf "$PAGE_TYPE" "$JSON_TYPE" "$(cat "$WORK/formular.json")"
start_nginx
check_same_answers
stop_servers
python3 "$HERE/abuse_memory.py" "${args[@]}" "$BIN" "$WORK/nginx"
