#!/usr/bin/env bash
# shellcheck disable=SC2034 # SERVER_CPU and BIN are read by bench/lib.sh
# What the system-call filter costs a request: the same source built with and
# without it (CMake option TALOMER_SYSCALL_FILTER), side by side in one run, on
# the same loads as bench/run.sh. Each binary runs alone on processor
# BENCH_SERVER_CPU, wrk -t1 on BENCH_CLIENT_CPU; rounds alternate the order of the
# two binaries, and the table gives medians of the server's CPU time per request
# (user + system, all threads) and of requests/s.
#
# Usage (as root): bench/filter-cost.sh [FILTERED [UNFILTERED]]
#   FILTERED    default build/release/talomer
#   UNFILTERED  default build/release-nofilter/talomer, configured and built here
#               when missing (release flags, TALOMER_SYSCALL_FILTER=OFF)
# Environment: BENCH_SECONDS (5), BENCH_ROUNDS (5), BENCH_SCENARIOS ("get close"),
# BENCH_SERVER_CPU (0), BENCH_CLIENT_CPU (1).
# Prints the table; writes nothing into the repository.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"

SECONDS_PER_RUN=${BENCH_SECONDS:-5}
ROUNDS=${BENCH_ROUNDS:-5}
SCENARIOS=${BENCH_SCENARIOS:-get close}
SERVER_CPU=${BENCH_SERVER_CPU:-0}
CLIENT_CPU=${BENCH_CLIENT_CPU:-1}
FILTERED=$(realpath "${1:-$ROOT/build/release/talomer}")
UNFILTERED=${2:-$ROOT/build/release-nofilter/talomer}

if [ "${BENCH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "$0: run as root (private network namespace)" >&2; exit 1; }
  command -v wrk >/dev/null || { echo "$0: wrk not found; run scripts/ensure-deps.sh bench" >&2; exit 2; }
  [ -x "$FILTERED" ] || { echo "$0: no binary at $FILTERED" >&2; exit 2; }
  if [ ! -x "$UNFILTERED" ] && [ -z "${2:-}" ]; then
    log "building the release flags without the filter in build/release-nofilter"
    cmake -S "$ROOT" -B "$ROOT/build/release-nofilter" -G Ninja -DCMAKE_CXX_COMPILER=g++ \
      -DCMAKE_BUILD_TYPE=Release -DTALOMER_SYSCALL_FILTER=OFF -DTALOMER_BUILD_TESTS=OFF >/dev/null
    cmake --build "$ROOT/build/release-nofilter" --target talomer >/dev/null
  fi
  [ -x "$UNFILTERED" ] || { echo "$0: no binary at $UNFILTERED" >&2; exit 2; }
  UNFILTERED=$(realpath "$UNFILTERED")
  exec env BENCH_INSIDE=1 unshare --net "$0" "$FILTERED" "$UNFILTERED"
fi

bench_namespace_setup
WORK=$(mktemp -d /tmp/talomer-filter-cost.XXXXXX)
trap 'stop_talomer; rm -rf "$WORK"' EXIT
RESULTS=$WORK/results

filter_state() { # NoNewPrivs and Seccomp of a running process, e.g. "1 2"
  awk '/^(NoNewPrivs|Seccomp):/ { printf "%s%s", sep, $2; sep = " " }' "/proc/$1/status"
}

one_binary() { # one_binary ROUND LABEL BINARY
  local round=$1 label=$2 scenario conns mode u0 s0 u1 s1 line requests
  BIN=$3
  start_talomer
  log "round $round $label: NoNewPrivs and Seccomp $(filter_state "$TALOMER_PID"), threads $(thread_names "$TALOMER_PID")"
  taskset -c "$CLIENT_CPU" wrk -t1 -c64 -d1s "http://127.0.0.1:$TALOMER_PORT/" >/dev/null 2>&1 || true
  for scenario in $SCENARIOS; do
    case $scenario in
      get) mode=get conns=64 ;;
      close) mode=close conns=32 ;;
      *) log "unknown scenario $scenario"; exit 2 ;;
    esac
    read -r u0 s0 < <(cpu_ticks "$TALOMER_PID")
    line=$(BENCH_MODE=$mode taskset -c "$CLIENT_CPU" wrk -t1 -c"$conns" -d"${SECONDS_PER_RUN}s" \
      -s "$HERE/wrk.lua" "http://127.0.0.1:$TALOMER_PORT/" 2>&1 | grep '^RESULT ' | tail -1) || true
    sleep 0.1
    read -r u1 s1 < <(cpu_ticks "$TALOMER_PID")
    requests=$(sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$line")
    [ -n "$requests" ] || { log "no result from wrk ($scenario, $label)"; continue; }
    echo "$label $scenario $requests $((u1 - u0 + s1 - s0))" >>"$RESULTS"
  done
  stop_talomer
}

for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then
    one_binary "$round" without "$UNFILTERED"
    one_binary "$round" with "$FILTERED"
  else
    one_binary "$round" with "$FILTERED"
    one_binary "$round" without "$UNFILTERED"
  fi
done

echo "server CPU time per request, median of $ROUNDS runs of ${SECONDS_PER_RUN} s (load: $(load_average))"
python3 - "$RESULTS" "$SECONDS_PER_RUN" "$CLK_TCK" <<'EOF'
import collections, statistics, sys
path, seconds, hz = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
cpu, rate = collections.defaultdict(list), collections.defaultdict(list)
for label, scenario, requests, ticks in (l.split() for l in open(path)):
    cpu[scenario, label].append(float(ticks) / hz * 1e6 / int(requests))
    rate[scenario, label].append(int(requests) / seconds)
print("| scenario | filter | CPU µs/request (median, min-max) | requests/s (median) |")
print("|---|---|---|---|")
for scenario in dict.fromkeys(s for s, _ in cpu):
    for label in ("without", "with"):
        c = cpu.get((scenario, label))
        if c:
            print(f"| {scenario} | {label} | {statistics.median(c):.2f} ({min(c):.2f}-{max(c):.2f}) "
                  f"| {statistics.median(rate[scenario, label]):,.0f} |")
    if cpu.get((scenario, "with")) and cpu.get((scenario, "without")):
        ratio = statistics.median(cpu[scenario, "with"]) / statistics.median(cpu[scenario, "without"])
        print(f"| {scenario} | with ÷ without | {ratio:.3f} | |")
EOF
