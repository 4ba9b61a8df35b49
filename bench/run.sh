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
# BENCH_BASELINE names a second talomer binary (an older build) to run beside
# them in the same rounds, the same namespace and on the same processor:
# the tables then give it a column and the ratios talomer ÷ baseline. Both
# talomer binaries listen on 8080 (built in), so they take turns: each is
# started fresh for each measured run, warmed up for 1 s, and stopped.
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
#   BENCH_BASELINE=             path of a second talomer binary to compare against (none)
#   BENCH_BASELINE_LABEL=before its name in the tables and records (one word)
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
BASELINE_LABEL=${BENCH_BASELINE_LABEL:-before}
BASELINE_BIN=
BASE=$RESULTS_DIR/${LABEL:+$LABEL-}cpu-per-request

# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

# scenario_load SCENARIO: sets path, mode and conns (the caller's locals) to
# what wrk sends in that scenario.
scenario_load() {
  path=/ mode=get conns=$CONNS
  case $1 in
    get) ;;
    post) path=/formular mode=post ;;
    notfound) path=/nope ;;
    pipeline) mode=pipeline ;;
    close) mode=close conns=$CLOSE_CONNS ;;
    *) log "unknown scenario $1"; exit 2 ;;
  esac
}

# A server as its records name it: the baseline's lines carry its label too,
# so that report.py can name it again from a record alone.
record_name() { # record_name SERVER
  if [ "$1" = baseline ]; then echo "server=baseline label=$BASELINE_LABEL"; else echo "server=$1"; fi
}

# A server as the log names it.
server_name() { # server_name SERVER
  if [ "$1" = baseline ]; then echo "$BASELINE_LABEL"; else echo "$1"; fi
}

# One measured wrk run: the server's CPU time and the connections accepted
# around it, appended to $RESULTS as one CPU line.
measure() { # measure ROUND SERVER SCENARIO
  local round=$1 server=$2 scenario=$3 path mode conns port raw sink=$RESULTS
  [ "$round" = perf ] && sink=$WORK/profiled-runs # a profiler's run does not count
  scenario_load "$scenario"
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
    log "no result from wrk ($scenario, $(server_name "$server") round $round), see $raw"
    return 0
  fi
  local errors
  errors=$(echo "$line" | tr ' ' '\n' |
    awk -F= '$1 ~ /^(connect|read|write)_errors$|^timeouts$/ { n += $2 } END { print n + 0 }')
  echo "CPU round=$round $(record_name "$server") scenario=$scenario conns=$conns depth=$PIPELINE" \
    "utime=$((u1 - u0)) stime=$((s1 - s0)) hz=$CLK_TCK wall_us=$(((t1 - t0) / 1000))" \
    "opens=$((o1 - o0)) errors=$errors" \
    "server_cpu_nice=$((sn1 - sn0)) server_cpu_steal=$((ss1 - ss0)) server_cpu_total=$((st1 - st0))" \
    "client_cpu_nice=$((cn1 - cn0)) client_cpu_steal=$((cs1 - cs0)) client_cpu_total=$((ct1 - ct0))" \
    "${line#RESULT }" >>"$sink"
  local answers=${line#*requests=}
  log "round $round $scenario $(server_name "$server"): ${answers%% *} answers," \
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
    echo "perf, $(server_name "$server"), $scenario (self time by symbol):"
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
  echo "IDLE round=$round $(record_name "$server") ${line#IDLE }" >>"$RESULTS"
  log "round $round idle $mode $(server_name "$server"): $line"
}

# in_turn ROUND: the servers in the order of that round. The order rotates
# by one each round, so that no server always runs right after the same
# other one (with two servers: they alternate).
in_turn() {
  local -a list
  read -r -a list <<<"$SERVERS_IN_TURN"
  local n=${#list[@]} i
  for ((i = 0; i < n; i++)); do printf '%s ' "${list[(i + $1 - 1) % n]}"; done
}

# warm_up SERVER SCENARIO: one second of the scenario's load, not measured,
# so that the run after it pays no first-touch faults.
warm_up() {
  local path mode conns
  scenario_load "$2"
  BENCH_MODE=$mode BENCH_PIPELINE=$PIPELINE taskset -c "$CLIENT_CPU" \
    wrk -t1 -c"$conns" -d1s -s "$HERE/wrk.lua" "http://127.0.0.1:$(server_port "$1")$path" \
    >/dev/null 2>&1 || true
}

# on_server SERVER SCENARIO COMMAND...: runs COMMAND while SERVER is up. With
# a baseline, the two talomer binaries share their port, so each is started
# for the command alone (fresh, both the same way) and warmed up with the
# scenario's load first; otherwise every server is already up.
on_server() {
  local server=$1 scenario=$2
  shift 2
  if [ -n "$BASELINE_BIN" ] && [ "$server" != nginx ]; then
    start_server "$server"
    warm_up "$server" "$scenario"
    "$@"
    stop_server "$server"
  else
    "$@"
  fi
}

# The baseline may answer other bytes than talomer (a change of the page,
# say): then the race is not quite the same, which the header says.
BASELINE_DIFFERS=
check_baseline_answers() {
  local b_type b_json_type t404 b404
  b_type=$(curl -s -o "$WORK/baseline-page" -w '%{content_type}' "http://127.0.0.1:$TALOMER_PORT/")
  b_json_type=$(curl -s -X POST -d 'municipio=Cali' -o "$WORK/baseline-json" \
    -w '%{content_type}' "http://127.0.0.1:$TALOMER_PORT/formular")
  b404=$(curl -s -w '%{http_code} %{size_download}' -o /dev/null "http://127.0.0.1:$TALOMER_PORT/nope")
  t404=$(curl -s -w '%{http_code} %{size_download}' -o /dev/null "http://127.0.0.1:$NGINX_PORT/nope")
  if ! cmp -s "$WORK/baseline-page" "$WORK/nginx/www/page.html" || [ "$b_type" != "$PAGE_TYPE" ] ||
    ! cmp -s "$WORK/baseline-json" "$WORK/formular.json" || [ "$b_json_type" != "$JSON_TYPE" ] ||
    [ "$b404" != "$t404" ]; then
    BASELINE_DIFFERS="$BASELINE_LABEL does not answer as talomer does: GET / $(stat -c %s \
"$WORK/baseline-page") bytes ($b_type), POST /formular $(stat -c %s "$WORK/baseline-json") \
bytes ($b_json_type), 404: $b404."
    log "$BASELINE_DIFFERS"
  fi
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
  local talomer_threads nginx_procs baseline_threads=
  talomer_threads=$(thread_names "$TALOMER_PID")
  nginx_procs="master + $(nginx_workers | wc -w) worker"
  log "talomer threads: $talomer_threads; nginx: $nginx_procs"
  SERVERS_IN_TURN="talomer nginx"
  if [ -n "$BASELINE_BIN" ]; then
    SERVERS_IN_TURN="talomer baseline nginx"
    stop_talomer # from here on each talomer binary runs for its own measures only
    start_baseline
    baseline_threads=$(thread_names "$BASELINE_PID")
    check_baseline_answers
    {
      echo "--- $BASELINE_LABEL GET / head"
      curl -s -o /dev/null -D - "http://127.0.0.1:$TALOMER_PORT/"
    } | tr -d '\r' >>"$OUT/heads.txt"
    stop_baseline
    log "$BASELINE_LABEL threads: $baseline_threads"
    if [ "$BASELINE_BIN" = "$BIN" ]; then
      log "the baseline is talomer's own binary: the ratios between them show the noise of the machine"
    fi
  fi

  # A short warm-up each, so that neither pays for first-touch faults in the
  # figures (with a baseline, the talomer binaries warm up before each run).
  local t="http://127.0.0.1:$TALOMER_PORT" n="http://127.0.0.1:$NGINX_PORT" server scenario warm
  warm="$t $n"
  [ -n "$BASELINE_BIN" ] && warm=$n
  for server in $warm; do
    taskset -c "$CLIENT_CPU" wrk -t1 -c"$CONNS" -d1s "$server/" >/dev/null 2>&1 || true
  done

  # The machine may be busy with other work: rounds in turn spread any
  # disturbance over all servers, the order rotates so that none always
  # runs right after the same other one, and the median leaves one bad round out.
  local round
  for round in $(seq 1 "$ROUNDS"); do
    for scenario in $SCENARIOS; do
      for server in $(in_turn "$round"); do
        on_server "$server" "$scenario" measure "$round" "$server" "$scenario"
      done
    done
  done
  if [ "$PERF" = 1 ]; then
    if command -v perf >/dev/null; then
      for scenario in $PERF_SCENARIOS; do
        for server in $SERVERS_IN_TURN; do
          on_server "$server" "$scenario" profile "$server" "$scenario"
        done
      done
    else
      log "perf not found (apt-get install linux-perf); no profile"
    fi
  fi
  stop_servers

  if [ "$IDLE_CONNS" -gt 0 ]; then
    for round in $(seq 1 "$ROUNDS"); do
      for server in $(in_turn "$round"); do
        measure_idle "$round" "$server" answered
        measure_idle "$round" "$server" silent
      done
    done
  fi

  local cpu_model commit
  cpu_model=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
  commit=$(source_commit_of "$BIN")
  local names="talomer vs nginx" baseline_src='' baseline_threads_text='' turns="talomer and nginx in turn"
  if [ -n "$BASELINE_BIN" ]; then
    names="talomer vs $BASELINE_LABEL vs nginx"
    baseline_src=" $BASELINE_LABEL src/ at $(source_commit_of "$BASELINE_BIN") ($BASELINE_NAME),"
    baseline_threads_text="$BASELINE_LABEL threads: $baseline_threads; "
    turns="talomer, $BASELINE_LABEL and nginx in turn (the order rotates each round; the two"
    turns+=" talomer binaries share port $TALOMER_PORT, so each is started fresh for each run,"
    turns+=" warmed up for 1 s with the run's load, and stopped after it; nginx runs throughout)"
  fi
  {
    echo "## $names: server CPU time per request${LABEL:+ ($LABEL)}"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors ($cpu_model), Linux $(uname -r);" \
      "talomer src/ at $commit ($BIN_NAME),$baseline_src nginx $(nginx -v 2>&1 | sed 's/.*\///')."
    echo "Servers pinned to processor $SERVER_CPU (talomer threads: $talomer_threads;" \
      "${baseline_threads_text}nginx: $nginx_procs), wrk -t1 pinned to processor $CLIENT_CPU," \
      "-d${SECONDS_PER_RUN}s × $ROUNDS rounds, $turns, over loopback in one" \
      "private network namespace. Load average (1, 5, 15 min) before: $LOAD_BEFORE;" \
      "after: $(load_average) (the machine is shared; other work counts in it).${BASELINE_DIFFERS:+ $BASELINE_DIFFERS}"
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
  BASELINE_BIN=${BENCH_BASELINE:-}
  BASELINE_NAME=${BASELINE_BIN#"$ROOT"/}
  inside
  exit 0
fi

bench_require "${1:-}" -- wrk nginx curl unshare ip python3 taskset
bench_require_baseline "${BENCH_BASELINE:-}" "$BASELINE_LABEL"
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
BENCH_INSIDE=1 BENCH_BASELINE=$BASELINE_BIN exec unshare --net bash "$HERE/run.sh" "$BIN" "$LOAD_BEFORE" \
  "${BIN#"$ROOT"/}"
