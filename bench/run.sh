#!/usr/bin/env bash
# Load test: what a request costs talomer and what it costs nginx, same
# answers, same load, each server alone on one processor.
#
# Usage: bench/run.sh [path/to/talomer]      (default build/release/talomer)
# Run by `make bench`, which builds the release preset and installs wrk, nginx
# and gnuplot first. Needs root (for unshare). Never run by the tests or CI.
#
# First the Google Benchmark microbenchmarks (talomer_bench beside the binary).
# Then, in one private network namespace: talomer (fresh working directory) on
# port 8080 and nginx (one worker) on 8081 serving the very bytes that talomer
# answered, both pinned to processor BENCH_SERVER_CPU (talomer sizes itself
# from its affinity mask: one worker beside its acceptor), and wrk -t1 pinned
# to BENCH_CLIENT_CPU. The main figure is the server's CPU time per request:
# user + system time of all its threads over a wrk run, divided by the answers
# wrk counted. Rounds interleave the servers; the tables give medians. Last,
# the memory that 10,000 idle connections cost each server.
#
# Output: bench/results/[LABEL-]cpu-per-request.md (tables), .png (chart),
# .txt (every run of every round, thread names, microbenchmarks); raw wrk
# output in bench/out/raw/.
#
# Environment:
#   BENCH_SECONDS=5             length of every measured wrk run
#   BENCH_ROUNDS=3              rounds; each runs every scenario on talomer and on nginx in
#                               turn (who goes first alternates), and the idle measures
#   BENCH_SCENARIOS="get post notfound pipeline close"   which wrk scenarios to run
#   BENCH_CONNECTIONS=64        connections of the keep-alive and pipelined runs
#   BENCH_PIPELINE=16           requests in flight per connection in the pipelined run
#   BENCH_CLOSE_CONNECTIONS=32  connections at once in the connection-per-request run
#   BENCH_IDLE_CONNECTIONS=10000  idle connections of the memory measures; 0 skips them
#   BENCH_MICRO=1               0 skips the microbenchmarks
#   BENCH_SERVER_CPU=0, BENCH_CLIENT_CPU=1   processors of the servers and of the clients
#   BENCH_LABEL=                prefix of the result files (e.g. before, after)
#   BENCH_PERF=0                1: after the rounds, profile each server (perf record) during one
#                               more run of each scenario in BENCH_PERF_SCENARIOS (close get);
#                               top symbols in bench/out/perf-SERVER-SCENARIO.txt
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
OUT=$HERE/out
RESULTS_DIR=$HERE/results
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
ROUNDS=${BENCH_ROUNDS:-3}
SCENARIOS=${BENCH_SCENARIOS:-get post notfound pipeline close}
CONNS=${BENCH_CONNECTIONS:-64}
PIPELINE=${BENCH_PIPELINE:-16}
CLOSE_CONNS=${BENCH_CLOSE_CONNECTIONS:-32}
IDLE_CONNS=${BENCH_IDLE_CONNECTIONS:-10000}
MICRO=${BENCH_MICRO:-1}
SERVER_CPU=${BENCH_SERVER_CPU:-0}
CLIENT_CPU=${BENCH_CLIENT_CPU:-1}
LABEL=${BENCH_LABEL:-}
PERF=${BENCH_PERF:-0}
PERF_SCENARIOS=${BENCH_PERF_SCENARIOS:-close get}
BASE=$RESULTS_DIR/${LABEL:+$LABEL-}cpu-per-request

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

# One measured wrk run: the server's CPU time and the connections accepted
# around it, appended to $RESULTS as one CPU line.
measure() { # measure ROUND SERVER SCENARIO
  local round=$1 server=$2 scenario=$3 path=/ mode=get conns=$CONNS port raw sink=$RESULTS
  [ "$round" = perf ] && sink=$WORK/profiled-runs # a profiler's run does not count
  case $scenario in
    get) ;;
    post) path=/formular mode=post ;;
    notfound) path=/nope ;;
    pipeline) mode=pipeline ;;
    close) mode=close conns=$CLOSE_CONNS ;;
    *) log "unknown scenario $scenario"; exit 2 ;;
  esac
  port=$(server_port "$server")
  raw=$OUT/raw/$scenario-$server-r$round.txt
  local pids u0 s0 u1 s1 o0 o1 t0 t1 line sn0 ss0 st0 cn0 cs0 ct0 sn1 ss1 st1 cn1 cs1 ct1
  pids=$(server_pids "$server")
  # shellcheck disable=SC2086
  read -r u0 s0 < <(cpu_ticks $pids)
  o0=$(passive_opens)
  read -r sn0 ss0 st0 < <(processor_time "$SERVER_CPU")
  read -r cn0 cs0 ct0 < <(processor_time "$CLIENT_CPU")
  t0=$(date +%s%N)
  BENCH_MODE=$mode BENCH_PIPELINE=$PIPELINE taskset -c "$CLIENT_CPU" \
    wrk -t1 -c"$conns" -d"${SECONDS_PER_RUN}s" --latency -s "$HERE/wrk.lua" \
    "http://127.0.0.1:$port$path" >"$raw" 2>&1 || log "wrk failed ($scenario, $server), see $raw"
  t1=$(date +%s%N)
  sleep 0.1 # the server handles the last closes
  # shellcheck disable=SC2086
  read -r u1 s1 < <(cpu_ticks $pids)
  o1=$(passive_opens)
  read -r sn1 ss1 st1 < <(processor_time "$SERVER_CPU")
  read -r cn1 cs1 ct1 < <(processor_time "$CLIENT_CPU")
  line=$(grep '^RESULT ' "$raw" | tail -1) || true
  if [ -z "$line" ]; then
    log "no result from wrk ($scenario, $server round $round), see $raw"
    return 0
  fi
  local errors
  errors=$(echo "$line" | tr ' ' '\n' |
    awk -F= '$1 ~ /^(connect|read|write)_errors$|^timeouts$/ { n += $2 } END { print n + 0 }')
  echo "CPU round=$round server=$server scenario=$scenario conns=$conns depth=$PIPELINE" \
    "utime=$((u1 - u0)) stime=$((s1 - s0)) hz=$CLK_TCK wall_us=$(((t1 - t0) / 1000))" \
    "opens=$((o1 - o0)) errors=$errors" \
    "server_cpu_nice=$((sn1 - sn0)) server_cpu_steal=$((ss1 - ss0)) server_cpu_total=$((st1 - st0))" \
    "client_cpu_nice=$((cn1 - cn0)) client_cpu_steal=$((cs1 - cs0)) client_cpu_total=$((ct1 - ct0))" \
    "${line#RESULT }" >>"$sink"
  local answers=${line#*requests=}
  log "round $round $scenario $server: ${answers%% *} answers," \
    "$((u1 - u0 + s1 - s0)) ticks of server CPU, $((o1 - o0)) connections"
}

# A profile of one more run (not counted in the tables): where the server's
# time goes, kernel included.
profile() { # profile SERVER SCENARIO
  local server=$1 scenario=$2 pids data=$WORK/perf-$1-$2.data txt=$OUT/perf-$1-$2.txt
  pids=$(server_pids "$server")
  perf record -q -F 999 -g -p "$(echo "$pids" | tr ' ' ,)" -o "$data" >/dev/null 2>"$data.err" &
  local perf_pid=$!
  sleep 0.5
  measure perf "$server" "$scenario" >/dev/null 2>&1
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  {
    echo "perf, $server, $scenario (self time by symbol):"
    perf report -i "$data" --stdio --no-children --sort dso,symbol --percent-limit 0.5 -g none \
      2>/dev/null | grep -v '^#' | grep -v '^$' | sed 's/[ -]*$//' | head -40
    echo
    echo "by object:"
    perf report -i "$data" --stdio --no-children --sort dso -g none 2>/dev/null |
      grep -v '^#' | grep -v '^$' | sed 's/[ -]*$//' | head -12
  } >"$txt"
  log "profile: $txt"
}

# Memory of IDLE_CONNS idle connections on a fresh server (after a few
# requests, so that the code paths are in memory), appended as an IDLE line.
measure_idle() { # measure_idle ROUND SERVER MODE
  local round=$1 server=$2 mode=$3 port line
  port=$(server_port "$server")
  start_server "$server"
  taskset -c "$CLIENT_CPU" python3 "$HERE/clients.py" close-seq "$port" 20 >/dev/null
  sleep 0.2
  # shellcheck disable=SC2046
  line=$(taskset -c "$CLIENT_CPU" python3 "$HERE/clients.py" idle "$port" "$IDLE_CONNS" "$mode" \
    $(server_pids "$server")) || log "idle client failed ($server, $mode)"
  stop_server "$server"
  [ -n "$line" ] || return 0
  echo "IDLE round=$round server=$server ${line#IDLE }" >>"$RESULTS"
  log "round $round idle $mode $server: $line"
}

# The whole run, inside the private network namespace.
inside() {
  bench_namespace_setup
  WORK=$(mktemp -d /tmp/talomer-bench.XXXXXX)
  RESULTS=$WORK/results
  rm -rf "$OUT/raw"
  mkdir -p "$OUT/raw" "$RESULTS_DIR"
  : >"$RESULTS"
  trap 'stop_servers; rm -rf "$WORK"' EXIT
  trap 'exit 130' INT TERM

  start_talomer
  prepare_nginx
  start_nginx
  check_same_answers
  cp "$WORK/nginx/nginx.conf" "$OUT/nginx.conf"
  {
    echo "--- talomer GET / head"
    curl -s -o /dev/null -D - "http://127.0.0.1:$TALOMER_PORT/"
    echo "--- nginx GET / head"
    curl -s -o /dev/null -D - "http://127.0.0.1:$NGINX_PORT/"
  } | tr -d '\r' >"$OUT/heads.txt"
  local talomer_threads nginx_procs
  talomer_threads=$(thread_names "$TALOMER_PID")
  nginx_procs="master + $(nginx_workers | wc -w) worker"
  log "talomer threads: $talomer_threads; nginx: $nginx_procs"

  # A short warm-up each, so that neither pays for first-touch faults in the figures.
  local t="http://127.0.0.1:$TALOMER_PORT" n="http://127.0.0.1:$NGINX_PORT" server scenario
  for server in "$t" "$n"; do
    taskset -c "$CLIENT_CPU" wrk -t1 -c"$CONNS" -d1s "$server/" >/dev/null 2>&1 || true
  done

  # The machine may be busy with other work: rounds in turn spread any
  # disturbance over both servers, the order alternates so that neither always
  # runs right after the other, and the median leaves one bad round out.
  local round order
  for round in $(seq 1 "$ROUNDS"); do
    order="talomer nginx"
    [ $((round % 2)) = 0 ] && order="nginx talomer"
    for scenario in $SCENARIOS; do
      for server in $order; do measure "$round" "$server" "$scenario"; done
    done
  done
  if [ "$PERF" = 1 ]; then
    if command -v perf >/dev/null; then
      for scenario in $PERF_SCENARIOS; do
        for server in talomer nginx; do profile "$server" "$scenario"; done
      done
    else
      log "perf not found (apt-get install linux-perf); no profile"
    fi
  fi
  stop_servers

  if [ "$IDLE_CONNS" -gt 0 ]; then
    for round in $(seq 1 "$ROUNDS"); do
      order="talomer nginx"
      [ $((round % 2)) = 0 ] && order="nginx talomer"
      for server in $order; do
        measure_idle "$round" "$server" answered
        measure_idle "$round" "$server" silent
      done
    done
  fi

  local cpu_model commit
  cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
  commit=$(source_commit_of "$BIN")
  {
    echo "## talomer vs nginx: server CPU time per request${LABEL:+ ($LABEL)}"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors ($cpu_model), Linux $(uname -r);" \
      "talomer src/ at $commit ($BIN_NAME), nginx $(nginx -v 2>&1 | sed 's/.*\///')."
    echo "Servers pinned to processor $SERVER_CPU (talomer threads: $talomer_threads;" \
      "nginx: $nginx_procs), wrk -t1 pinned to processor $CLIENT_CPU," \
      "-d${SECONDS_PER_RUN}s × $ROUNDS rounds, talomer and nginx in turn, over loopback in one" \
      "private network namespace. Load average (1, 5, 15 min) before: $LOAD_BEFORE;" \
      "after: $(load_average) (the machine is shared; other work counts in it)."
  } >"$WORK/header"
  python3 "$HERE/report.py" "$RESULTS" "$WORK/header" "$BASE"
  {
    cat "$WORK/header"
    echo
    echo "Every measured run (ticks of $CLK_TCK Hz; wrk figures in µs and bytes):"
    cat "$RESULTS"
    echo
    echo "nginx.conf:"
    sed 's/^/    /' "$OUT/nginx.conf"
    if [ -s "$OUT/micro.txt" ]; then
      echo
      echo "Microbenchmarks (talomer_bench, pinned to processor $SERVER_CPU):"
      cat "$OUT/micro.txt"
    fi
  } >"$BASE.txt"
  log "wrote $BASE.md, $BASE.txt$([ -s "$BASE.png" ] && echo ", $BASE.png")"
}

if [ "${BENCH_INSIDE:-}" = 1 ]; then
  LOAD_BEFORE=$2
  BIN=$1
  BIN_NAME=$3
  inside
  exit 0
fi

bench_require "${1:-}" -- wrk nginx curl unshare ip python3 taskset
command -v gnuplot >/dev/null || echo "$0: gnuplot not found, no chart (scripts/ensure-deps.sh bench)" >&2
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root for its private network namespace (unshare --net)" >&2
  exit 2
fi
if [ "$(nproc --all)" -lt 2 ]; then
  echo "$0: needs two processors, one for the servers and one for the clients" >&2
  exit 2
fi
mkdir -p "$OUT"
LOAD_BEFORE=$(load_average)
rm -f "$OUT/micro.txt"
MICRO_BIN=$(dirname "$BIN")/bench/talomer_bench
if [ "$MICRO" = 1 ]; then
  if [ -x "$MICRO_BIN" ]; then
    log "microbenchmarks ($MICRO_BIN)"
    taskset -c "$SERVER_CPU" "$MICRO_BIN" --benchmark_color=false 2>&1 | tee "$OUT/micro.txt" >&2
  else
    log "no $MICRO_BIN: microbenchmarks skipped"
  fi
fi
BENCH_INSIDE=1 exec unshare --net bash "$HERE/run.sh" "$BIN" "$LOAD_BEFORE" \
  "${BIN#"$ROOT"/}"
