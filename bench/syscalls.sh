#!/usr/bin/env bash
# What one connection costs talomer and nginx in system calls and context
# switches: 1,000 sequential GET / requests, each on its own connection with
# "Connection: close".
#
# Usage: bench/syscalls.sh [path/to/talomer]   (as root; default build/release/talomer)
# About half a minute; never run by the tests or CI.
#
# In one private network namespace, talomer (one worker beside its acceptor)
# and nginx (one worker) each pinned to BENCH_SERVER_CPU, the client
# (bench/clients.py close-seq) to BENCH_CLIENT_CPU. For each server, after a
# warm-up of 100 such requests:
#   1. a run with nothing attached: context switches (voluntary and not, from
#      /proc/PID/task/*/status, every thread) and CPU time per request (their
#      run time in nanoseconds, /proc/PID/task/*/schedstat), and,
#      where the processor's counters can be read (perf stat -e instructions),
#      instructions per request;
#   2. a run under `strace -c -f` attached to every thread: calls per
#      connection by system call name, and the errors among them;
#   3. a run under `strace -f` to split the calls by thread.
# Output: bench/results/[LABEL-]syscalls.txt (and printed).
#
# Environment: SYSCALLS_REQUESTS=1000, BENCH_SERVER_CPU=0, BENCH_CLIENT_CPU=1,
# BENCH_LABEL= (prefix of the result file, e.g. before, after).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
RESULTS_DIR=$HERE/results
REQUESTS=${SYSCALLS_REQUESTS:-1000}
SERVER_CPU=${BENCH_SERVER_CPU:-0}
CLIENT_CPU=${BENCH_CLIENT_CPU:-1}
LABEL=${BENCH_LABEL:-}
OUT_FILE=$RESULTS_DIR/${LABEL:+$LABEL-}syscalls.txt

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

# "TID NAME VOLUNTARY NONVOLUNTARY" for every thread of the given processes.
thread_ctxt() {
  local pid t
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*; do
      awk -v tid="${t##*/}" -v pid="$pid" -v master="$NGINX_PID" '
        /^Name:/ { name = $2 }
        /^voluntary_ctxt_switches:/ { v = $2 }
        /^nonvoluntary_ctxt_switches:/ { n = $2 }
        END {
          if (name == "nginx") name = (pid == master) ? "nginx-master" : "nginx-worker"
          print tid, name, v, n
        }' "$t/status"
    done
  done
}

strace_pids() { # the processes as strace -p options; with -f strace takes all their threads
  local pid
  for pid in "$@"; do printf -- '-p %s ' "$pid"; done
}

wait_traced() { # wait until strace is attached to every thread of the given processes
  local pid t
  for _ in $(seq 1 100); do
    local all=1
    for pid in "$@"; do
      for t in /proc/"$pid"/task/*; do
        [ "$(awk '/^TracerPid:/ {print $2}' "$t/status")" != 0 ] || all=0
      done
    done
    [ $all = 1 ] && { sleep 0.2; return 0; }
    sleep 0.05
  done
  log "strace did not attach to every thread"
  return 1
}

client() { # client PORT COUNT
  taskset -c "$CLIENT_CPU" python3 "$HERE/clients.py" close-seq "$1" "$2"
}

perf_instructions_ok() {
  command -v perf >/dev/null &&
    ! perf stat -x, -e instructions true 2>&1 >/dev/null | grep -q 'not supported\|not counted\|<not'
}

one_server() { # one_server NAME: the three runs, raw figures in $WORK/NAME.*
  local name=$1 port pids line
  port=$(server_port "$name")
  pids=$(server_pids "$name")
  client "$port" 100 >/dev/null

  # 1. Nothing attached.
  local c0 c1 o0 o1
  # shellcheck disable=SC2086
  thread_ctxt $pids >"$WORK/$name.ctxt0"
  # shellcheck disable=SC2086
  c0=$(cpu_ns $pids)
  o0=$(passive_opens)
  line=$(client "$port" "$REQUESTS")
  # shellcheck disable=SC2086
  c1=$(cpu_ns $pids)
  o1=$(passive_opens)
  # shellcheck disable=SC2086
  thread_ctxt $pids >"$WORK/$name.ctxt1"
  echo "$line cpu_ns=$((c1 - c0)) opens=$((o1 - o0))" >"$WORK/$name.plain"
  log "$name: $line"

  if perf_instructions_ok; then
    # shellcheck disable=SC2086
    perf stat -x, -e instructions:u,instructions:k -p "$(echo $pids | tr ' ' ,)" \
      -o "$WORK/$name.perf" -- sleep 1000 &
    local perf_pid=$!
    sleep 0.5
    client "$port" "$REQUESTS" >/dev/null
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
  fi

  # 2. strace -c on every thread.
  # shellcheck disable=SC2086,SC2046
  strace -c -f -qq -o "$WORK/$name.summary" $(strace_pids $pids) &
  local strace_pid=$!
  # shellcheck disable=SC2086
  wait_traced $pids
  line=$(client "$port" "$REQUESTS")
  log "$name under strace -c: $line"
  kill -INT "$strace_pid"
  wait "$strace_pid" || true

  # 3. strace -f for the split by thread.
  # shellcheck disable=SC2086
  thread_ctxt $pids | awk '{ print $1, $2 }' >"$WORK/$name.threads"
  # shellcheck disable=SC2086,SC2046
  strace -f -qq -o "$WORK/$name.trace" $(strace_pids $pids) &
  strace_pid=$!
  # shellcheck disable=SC2086
  wait_traced $pids
  line=$(client "$port" "$REQUESTS")
  log "$name under strace -f: $line"
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
}

inside() {
  bench_namespace_setup
  WORK=$(mktemp -d /tmp/talomer-syscalls.XXXXXX)
  trap 'stop_servers; rm -rf "$WORK"' EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$RESULTS_DIR"
  start_talomer
  prepare_nginx
  start_nginx
  check_same_answers
  one_server talomer
  one_server nginx
  stop_servers

  local perf_note="perf: instructions per request not measured: \`perf stat -e instructions true\` says the counter is not supported here (a virtual machine without the processor's counters)"
  if ! command -v perf >/dev/null; then
    perf_note="perf: not installed (linux-perf); instructions per request not measured"
  elif perf_instructions_ok; then
    perf_note=
  fi
  local commit cpu_model
  commit=$(source_commit_of "$BIN")
  cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
  {
    echo "talomer vs nginx: system calls and context switches per connection${LABEL:+ ($LABEL)}"
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors ($cpu_model), Linux $(uname -r);" \
      "talomer src/ at $commit ($BIN_NAME), nginx $(nginx -v 2>&1 | sed 's/.*\///') with one worker;" \
      "strace $(strace -V | awk 'NR == 1 { print $NF }')."
    echo "$REQUESTS sequential GET / requests, each on a new connection with \"Connection: close\"," \
      "read to the server's end of stream; servers pinned to processor $SERVER_CPU, the client to" \
      "processor $CLIENT_CPU, in one private network namespace."
    echo "Load average (1, 5, 15 min) before: $LOAD_BEFORE; after: $(load_average)" \
      "(the machine is shared)."
  } >"$WORK/header"
  python3 "$HERE/syscalls_report.py" "$WORK" "$REQUESTS" "$perf_note" >"$WORK/body"
  cat "$WORK/header" - "$WORK/body" <<<"" >"$OUT_FILE"
  cat "$OUT_FILE"
  log "wrote $OUT_FILE"
}

if [ "${BENCH_INSIDE:-}" = 1 ]; then
  BIN=$1
  LOAD_BEFORE=$2
  BIN_NAME=$3
  inside
  exit 0
fi

bench_require "${1:-}" -- nginx curl unshare ip python3 taskset strace
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root for its private network namespace (unshare --net) and for strace" >&2
  exit 2
fi
BENCH_INSIDE=1 exec unshare --net bash "$HERE/syscalls.sh" "$BIN" "$(load_average)" \
  "${BIN#"$ROOT"/}"
