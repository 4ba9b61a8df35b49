#!/usr/bin/env bash
# Load test: talomer against nginx on the same machine, same answers, same load.
#
# Usage: bench/run.sh [path/to/talomer]      (default build/release/talomer)
# Run by `make bench`, which builds the release preset and installs wrk and
# nginx-light first. Needs root (for unshare). Never run by the tests or CI.
#
# Everything happens in one private network namespace: talomer (in a fresh
# working directory) on port 8080, nginx on 8081 serving the very bytes that
# talomer answered (page and JSON, same content types), and wrk against both
# in turn. Results go to bench/out/ and are printed.
#
# Environment:
#   BENCH_SECONDS=5            length of every measured wrk run
#   BENCH_ROUNDS=3             rounds of all runs, talomer and nginx taking turns; the table
#                              shows for each target the round of median requests/s
#   BENCH_CONNECTIONS=64       connections of the main runs
#   BENCH_HEAVY_CONNECTIONS=1000  connections of the connection-heavy GET runs; 0 skips them
#   BENCH_THREADS=2            wrk threads
#   BENCH_PERF=0               1: also profile each server (perf record) during an extra GET run
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
OUT=$HERE/out
TALOMER_PORT=8080
NGINX_PORT=8081
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
ROUNDS=${BENCH_ROUNDS:-3}
CONNS=${BENCH_CONNECTIONS:-64}
HEAVY_CONNS=${BENCH_HEAVY_CONNECTIONS:-1000}
THREADS=${BENCH_THREADS:-2}
PERF=${BENCH_PERF:-0}
STOP_WAIT_S=45 # talomer's graceful stop may take its grace period plus a check interval

log() { echo "bench: $*" >&2; }

wait_port() { # wait_port PORT PID: true once PORT accepts, false if PID exits or 10 s pass
  local port=$1 pid=$2
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Sum of VmHWM (peak resident set) over the given pids, in KiB.
peak_rss_kib() {
  local total=0 kib pid
  for pid in "$@"; do
    kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

nginx_pids() { # the master and its workers
  local master=$1
  echo "$master" "$(cat /proc/"$master"/task/*/children 2>/dev/null)"
}

# One wrk run; appends "label|conns|RESULT-fields" to $RESULTS and keeps the raw output.
run_wrk() { # run_wrk LABEL METHOD URL CONNS SECONDS [record]
  local label=$1 method=$2 url=$3 conns=$4 secs=$5 record=${6-record} raw line
  raw="$RAW/$(echo "$label-c$conns-r$ROUND" | tr -s ' /()' '_____').txt"
  log "wrk $method $url -c$conns -d${secs}s ($label, round $ROUND)"
  BENCH_METHOD=$method wrk -t"$THREADS" -c"$conns" -d"${secs}s" --latency \
    -s "$HERE/wrk.lua" "$url" >"$raw" 2>&1 || {
    log "wrk failed for $label, see $raw"
    return 0
  }
  [ "$record" = record ] || return 0
  line=$(grep '^RESULT ' "$raw" | tail -1)
  [ -n "$line" ] && echo "$label|$conns|${line#RESULT }" >>"$RESULTS"
}

profile() { # profile NAME PIDS...: perf record during one GET run against that server
  local name=$1 port=$2
  shift 2
  local pids
  pids=$(echo "$@" | tr ' ' ',')
  perf record -q -F 999 -p "$pids" -o "$WORK/perf-$name.data" -- sleep "$SECONDS_PER_RUN" \
    >/dev/null 2>"$WORK/perf-$name.err" &
  local perf_pid=$!
  sleep 0.5
  run_wrk "$name GET / (profiled)" GET "http://127.0.0.1:$port/" "$CONNS" \
    "$((SECONDS_PER_RUN > 2 ? SECONDS_PER_RUN - 1 : 1))" norecord
  wait "$perf_pid" || true
  perf report -i "$WORK/perf-$name.data" --stdio --no-children --sort symbol \
    --percent-limit 0.5 2>/dev/null | grep -v '^#' | grep -v '^$' | sed 's/[ -]*$//' | head -40 \
    >"$OUT/perf-$name.txt" || true
  perf report -i "$WORK/perf-$name.data" --stdio --no-children --sort dso \
    2>/dev/null | grep -v '^#' | grep -v '^$' | sed 's/[ -]*$//' | head -15 \
    >"$OUT/perf-$name-dso.txt" || true
}

TALOMER_PID=
NGINX_PID=
stop_servers() {
  if [ -n "$TALOMER_PID" ] && kill -0 "$TALOMER_PID" 2>/dev/null; then
    kill -TERM "$TALOMER_PID"
    local t0=$SECONDS
    while kill -0 "$TALOMER_PID" 2>/dev/null && [ $((SECONDS - t0)) -lt $STOP_WAIT_S ]; do
      sleep 0.1
    done
    if kill -0 "$TALOMER_PID" 2>/dev/null; then
      log "talomer still running ${STOP_WAIT_S}s after SIGTERM, killing it"
      kill -KILL "$TALOMER_PID" 2>/dev/null || true
    fi
    local rc=0
    wait "$TALOMER_PID" 2>/dev/null || rc=$?
    log "talomer stopped, exit status $rc"
  fi
  TALOMER_PID=
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" -s quit \
      2>/dev/null || kill -QUIT "$NGINX_PID" 2>/dev/null || true
    local t0=$SECONDS
    while kill -0 "$NGINX_PID" 2>/dev/null && [ $((SECONDS - t0)) -lt 10 ]; do sleep 0.1; done
    kill -KILL "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    log "nginx stopped"
  fi
  NGINX_PID=
}

# Formats the collected runs as a table: per target, the round of median
# requests/s (its latencies and transfer rate), and the spread over all rounds.
table() {
  printf '%-24s %5s %10s %17s %9s %9s %9s %11s %s\n' \
    target conns 'req/s' '(min-max)' p50 p99 max 'transfer/s' errors
  awk -F'|' '
    function ms(us) { return sprintf("%.2fms", us / 1000) }
    {
      key = $1 "|" $2
      if (!(key in n)) order[++keys] = key
      i = ++n[key]
      split($3, kv, " ")
      delete v
      for (j in kv) { split(kv[j], p, "="); v[p[1]] = p[2] }
      secs = v["duration_us"] / 1e6
      rps[key, i] = v["requests"] / secs
      mib[key, i] = v["bytes"] / secs / 1048576
      p50[key, i] = v["p50_us"]; p99[key, i] = v["p99_us"]; mx[key, i] = v["max_us"]
      err[key] += v["connect_errors"] + v["read_errors"] + v["write_errors"] + v["timeouts"]
      non2xx[key] += v["non2xx"]
    }
    END {
      for (k = 1; k <= keys; k++) {
        key = order[k]; m = n[key]
        for (i = 1; i <= m; i++) idx[i] = i
        for (i = 2; i <= m; i++)
          for (j = i; j > 1 && rps[key, idx[j - 1]] > rps[key, idx[j]]; j--) {
            t = idx[j]; idx[j] = idx[j - 1]; idx[j - 1] = t
          }
        med = idx[int((m + 1) / 2)]
        split(key, kc, "|")
        errs = (err[key] + non2xx[key] == 0) ? "-" : \
               sprintf("%d socket errors, %d non-2xx (all rounds)", err[key], non2xx[key])
        printf "%-24s %5d %10.0f %17s %9s %9s %9s %8.1fMiB %s\n", kc[1], kc[2], rps[key, med], \
               sprintf("(%.0f-%.0f)", rps[key, idx[1]], rps[key, idx[m]]), ms(p50[key, med]), \
               ms(p99[key, med]), ms(mx[key, med]), mib[key, med], errs
      }
    }' "$RESULTS"
}

# The whole run, inside the private network namespace.
inside() {
  local bin=$1 stamp=$2
  ip link set lo up
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  WORK=$(mktemp -d /tmp/talomer-bench.XXXXXX)
  chmod 755 "$WORK" # nginx workers read the page as an unprivileged user
  RAW=$OUT/raw
  RESULTS=$WORK/results
  rm -rf "$RAW"
  mkdir -p "$WORK/talomer" "$WORK/nginx/www" "$WORK/nginx/client_body" "$RAW"
  : >"$RESULTS"
  trap 'stop_servers; rm -rf "$WORK"' EXIT
  trap 'exit 130' INT TERM

  (cd "$WORK/talomer" && exec "$bin" >"$WORK/talomer.out" 2>"$WORK/talomer.err") &
  TALOMER_PID=$!
  if ! wait_port "$TALOMER_PORT" "$TALOMER_PID"; then
    log "talomer did not start listening on $TALOMER_PORT"
    cat "$WORK/talomer.err" >&2
    exit 1
  fi

  # The bytes nginx must serve are taken from talomer itself.
  local page_type json_type json
  page_type=$(curl -s -o "$WORK/nginx/www/page.html" -w '%{content_type}' \
    "http://127.0.0.1:$TALOMER_PORT/")
  json_type=$(curl -s -X POST -d 'municipio=Cali' -o "$WORK/formular.json" \
    -w '%{content_type}' "http://127.0.0.1:$TALOMER_PORT/formular")
  chmod 644 "$WORK/nginx/www/page.html"
  log "talomer GET / -> $(stat -c %s "$WORK/nginx/www/page.html") bytes ($page_type)," \
    "POST /formular -> $(stat -c %s "$WORK/formular.json") bytes ($json_type)"
  json=$(cat "$WORK/formular.json")
  case "$json" in
    *[\$\'\\]*)
      log "the JSON answer holds a character that the nginx return text cannot carry as is"
      exit 1
      ;;
  esac

  PAGE_TYPE=$page_type JSON_TYPE=$json_type JSON=$json DIR=$WORK/nginx \
    WORKERS=$(nproc) PORT=$NGINX_PORT python3 -c '
import os, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
sys.stdout.write(re.sub(r"@([A-Z_]+)@", lambda m: os.environ[m.group(1)], text))
' "$HERE/nginx.conf.in" >"$WORK/nginx/nginx.conf"
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" \
    -g 'daemon off;' 2>"$WORK/nginx/stderr" &
  NGINX_PID=$!
  if ! wait_port "$NGINX_PORT" "$NGINX_PID"; then
    log "nginx did not start listening on $NGINX_PORT"
    cat "$WORK/nginx/stderr" "$WORK/nginx/error.log" >&2 2>/dev/null || true
    exit 1
  fi

  # Both servers must give the same bodies and content types, or the race is unfair.
  local n_type n_json_type
  n_type=$(curl -s -o "$WORK/nginx-page" -w '%{content_type}' "http://127.0.0.1:$NGINX_PORT/")
  n_json_type=$(curl -s -X POST -d 'municipio=Cali' -o "$WORK/nginx-json" -w '%{content_type}' \
    "http://127.0.0.1:$NGINX_PORT/formular")
  if ! cmp -s "$WORK/nginx-page" "$WORK/nginx/www/page.html" || [ "$n_type" != "$page_type" ] ||
    ! cmp -s "$WORK/nginx-json" "$WORK/formular.json" || [ "$n_json_type" != "$json_type" ]; then
    log "nginx does not answer as talomer does ($n_type / $n_json_type)"
    exit 1
  fi
  cp "$WORK/nginx/nginx.conf" "$OUT/nginx.conf"
  {
    echo "--- talomer GET / head"
    curl -s -o /dev/null -D - "http://127.0.0.1:$TALOMER_PORT/"
    echo "--- nginx GET / head"
    curl -s -o /dev/null -D - "http://127.0.0.1:$NGINX_PORT/"
  } | tr -d '\r' >"$OUT/heads.txt"

  local t="http://127.0.0.1:$TALOMER_PORT" n="http://127.0.0.1:$NGINX_PORT"
  # A short warm-up each, so that neither pays for first-touch faults in the figures.
  ROUND=0
  run_wrk "warm-up talomer" GET "$t/" "$CONNS" 1 norecord
  run_wrk "warm-up nginx" GET "$n/" "$CONNS" 1 norecord
  # The machine may be busy with other work: rounds in turn spread any
  # disturbance over both servers, and the median leaves one bad round out.
  for ROUND in $(seq 1 "$ROUNDS"); do
    run_wrk "talomer GET /" GET "$t/" "$CONNS" "$SECONDS_PER_RUN"
    run_wrk "nginx GET /" GET "$n/" "$CONNS" "$SECONDS_PER_RUN"
    run_wrk "talomer POST /formular" POST "$t/formular" "$CONNS" "$SECONDS_PER_RUN"
    run_wrk "nginx POST /formular" POST "$n/formular" "$CONNS" "$SECONDS_PER_RUN"
    if [ "$HEAVY_CONNS" -gt 0 ]; then
      run_wrk "talomer GET /" GET "$t/" "$HEAVY_CONNS" "$SECONDS_PER_RUN"
      run_wrk "nginx GET /" GET "$n/" "$HEAVY_CONNS" "$SECONDS_PER_RUN"
    fi
  done
  ROUND=perf

  local talomer_kib nginx_kib nginx_list
  nginx_list=$(nginx_pids "$NGINX_PID")
  talomer_kib=$(peak_rss_kib "$TALOMER_PID")
  # shellcheck disable=SC2086
  nginx_kib=$(peak_rss_kib $nginx_list)

  if [ "$PERF" = 1 ]; then
    if command -v perf >/dev/null; then
      profile talomer "$TALOMER_PORT" "$TALOMER_PID"
      # shellcheck disable=SC2086
      profile nginx "$NGINX_PORT" $nginx_list
    else
      log "perf not found (apt-get install linux-perf); no profile"
    fi
  fi

  stop_servers

  {
    echo "talomer vs nginx, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors" \
      "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'))"
    echo "wrk -t$THREADS -d${SECONDS_PER_RUN}s x $ROUNDS rounds over loopback in one network namespace;" \
      "nginx $(nginx -v 2>&1 | sed 's/.*\///') with $(nproc) workers;" \
      "load average before: $LOAD_BEFORE"
    echo
    table
    echo
    echo "peak RSS (VmHWM): talomer $((talomer_kib / 1024)).$((talomer_kib % 1024 * 10 / 1024)) MiB" \
      "(1 process); nginx $((nginx_kib / 1024)).$((nginx_kib % 1024 * 10 / 1024)) MiB" \
      "(sum over master + $(($(echo "$nginx_list" | wc -w) - 1)) workers, shared pages counted in each)"
    if [ "$PERF" = 1 ] && [ -s "$OUT/perf-talomer.txt" ]; then
      echo
      echo "perf, talomer under GET load (top symbols, self time):"
      head -12 "$OUT/perf-talomer.txt"
      echo
      echo "perf, nginx under GET load (top symbols, self time):"
      head -12 "$OUT/perf-nginx.txt"
    fi
  } >"$OUT/results-$stamp.txt"
  cp "$OUT/results-$stamp.txt" "$OUT/latest.txt"
  cat "$OUT/latest.txt"
}

if [ "${1-}" = --inside ]; then
  LOAD_BEFORE=$3
  inside "$2" "$4"
  exit 0
fi

BIN=${1:-$ROOT/build/release/talomer}
if [ ! -x "$BIN" ]; then
  echo "usage: $0 [path/to/talomer]  (no executable at $BIN; build the release preset first)" >&2
  exit 2
fi
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
for tool in wrk nginx curl unshare ip python3; do
  command -v "$tool" >/dev/null || {
    echo "$0: $tool not found; run scripts/ensure-deps.sh bench" >&2
    exit 2
  }
done
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root for its private network namespace (unshare --net)" >&2
  exit 2
fi
mkdir -p "$OUT"
exec unshare --net bash "$HERE/run.sh" --inside "$BIN" "$(cut -d' ' -f1-3 /proc/loadavg)" \
  "$(date -u +%Y%m%dT%H%M%SZ)"
