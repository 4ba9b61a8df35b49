#!/usr/bin/env bash
# Instructions per request of this tree beside an older commit, counted by
# callgrind on bench/instructions/instructions.cpp: the same driver source
# compiled against each tree's headers and release libraries. A count does
# not depend on the machine's load, so it shows what a change to the
# per-request code costs where timings on a shared machine cannot.
#
# Usage: bench/instructions.sh BASELINE_COMMIT [COMMIT]
#   Each commit is checked out with `git worktree add` under /tmp, built
#   there (release preset, library targets only) and removed at the end.
#   Without COMMIT the other side is this work tree as it is, uncommitted
#   changes included, built in build/release (configured if missing).
# Environment: INSTRUCTIONS_JOBS (2): build jobs; INSTRUCTIONS_KEEP: a folder
# to keep the callgrind files in, for callgrind_annotate (none by default).
# Prints the tables; writes nothing into the repository.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BASELINE_COMMIT [COMMIT]" >&2
  exit 2
fi
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
JOBS=${INSTRUCTIONS_JOBS:-2}
DRIVER=$HERE/instructions/instructions.cpp
LIBS=(talomer_server talomer_web talomer_http talomer_common)
# Requests each scenario sends: 4,000 reads of 16 pipelined requests, and
# 4,000 connections of one request.
declare -A REQUESTS=([pipelined]=64000 [close]=4000)
SCENARIOS=(pipelined close)

# describe REV: its short hash and subject, taken now: the branch may move
# while this runs.
describe() {
  git -C "$ROOT" log -1 --format='%h (%s)' "$1" | cut -c1-90
}
BASELINE=$(git -C "$ROOT" rev-parse --short "$1^{commit}")
BASELINE_TEXT=$(describe "$BASELINE")
if [ $# -eq 2 ]; then
  CURRENT=$(git -C "$ROOT" rev-parse --short "$2^{commit}")
  CURRENT_TEXT=$(describe "$CURRENT")
else
  CURRENT=$(git -C "$ROOT" rev-parse --short HEAD)
  CURRENT_TEXT="this work tree at $(describe HEAD)"
  CHANGES=$(git -C "$ROOT" status --porcelain -- src tests)
  if [ -n "$CHANGES" ]; then CURRENT="$CURRENT+"; fi
fi

if ! command -v valgrind >/dev/null; then
  apt-get update >/dev/null && apt-get install -y valgrind >/dev/null
fi

WORK=$(mktemp -d /tmp/talomer-instructions.XXXXXX)
TREES=()
cleanup() {
  local tree
  for tree in "${TREES[@]}"; do git -C "$ROOT" worktree remove --force "$tree" || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
LOG=$WORK/build.log

log() { echo "[instructions] $*" >&2; }
fail() { # fail MESSAGE: the build log's end, then the message
  tail -n 40 "$LOG" >&2 || true
  echo "$0: $1" >&2
  exit 1
}

# build_driver LABEL TREE: the tree's release libraries, then the driver
# against its headers and those libraries, as $WORK/driver-LABEL.
build_driver() {
  local label=$1 tree=$2 lib archives=()
  log "building the $label libraries in $tree (-j $JOBS)"
  if [ ! -f "$tree/build/release/build.ninja" ]; then
    (cd "$tree" && cmake --preset release) >>"$LOG" 2>&1 || fail "configuring $tree failed"
  fi
  (cd "$tree" && cmake --build --preset release --parallel "$JOBS" --target "${LIBS[@]}") \
    >>"$LOG" 2>&1 || fail "building the libraries of $tree failed"
  for lib in "${LIBS[@]}"; do archives+=("$tree/build/release/lib$lib.a"); done
  g++ -std=c++20 -O3 -DNDEBUG -Wall -Wextra -I"$tree/src" -I"$tree/tests" "$DRIVER" \
    "${archives[@]}" -lseccomp -lpthread -o "$WORK/driver-$label" >>"$LOG" 2>&1 ||
    fail "compiling the driver against $tree failed"
}

TREES+=("$WORK/baseline")
git -C "$ROOT" worktree add --detach "$WORK/baseline" "$BASELINE" >>"$LOG" 2>&1 ||
  fail "git worktree add $BASELINE failed"
build_driver baseline "$WORK/baseline"
if [ $# -eq 2 ]; then
  TREES+=("$WORK/current")
  git -C "$ROOT" worktree add --detach "$WORK/current" "$CURRENT" >>"$LOG" 2>&1 ||
    fail "git worktree add $CURRENT failed"
  build_driver current "$WORK/current"
else
  build_driver current "$ROOT"
fi

# server_ir FILE: the Ir spent inside the server's entry points (serving a
# transport, readiness events, the loop's turns), less the scripted
# transport's reads and writes: the driver's copies of requests and answers
# are about half of a pipelined run's total, and the same in both builds.
server_ir() {
  callgrind_annotate --inclusive=yes --threshold=100 "$1" | awk '
    function ir() { v = $1; gsub(",", "", v); return v }
    /:talomer::server::Connection::on_events\(/ ||
      /:talomer::server::WorkerCore::serve\(talomer::server::Transport&\)/ ||
      /:talomer::server::WorkerCore::run_once\(/ { sum += ir() }
    /:talomer::test_support::ScriptedTransport::(read|write)\(/ { sum -= ir() }
    END { printf "%d\n", sum }'
}

# count LABEL SCENARIO: callgrind's total instructions (Ir) of one run, then
# the server's alone (server_ir). The driver's own lines go to stderr; a run
# that did not answer everything is reported and marked (in a file: this
# runs in a subshell).
count() {
  local label=$1 scenario=$2 out="$WORK/$1-${2:-startup}.callgrind" status=0
  valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$WORK/driver-$label" ${scenario:+"$scenario"} >"$out.stdout" 2>"$out.valgrind" || status=$?
  sed "s/^/[$label] /" "$out.stdout" >&2
  # Without a scenario the driver only prints its usage, and exits 2.
  if [ -n "$scenario" ] && [ "$status" -ne 0 ]; then
    echo "$0: the $label driver's $scenario run failed (exit $status)" >&2
    touch "$WORK/failed"
  fi
  echo "$(awk '/^summary:/ { print $2 }' "$out") $(server_ir "$out")"
  if [ -n "${INSTRUCTIONS_KEEP:-}" ]; then
    mkdir -p "$INSTRUCTIONS_KEEP" && cp "$out" "$INSTRUCTIONS_KEEP/"
  fi
}

started=$(date +%s)
rows=()
for scenario in "${SCENARIOS[@]}"; do
  log "callgrind: $scenario"
  base=$(count baseline "$scenario")
  cur=$(count current "$scenario")
  rows+=("$scenario ${REQUESTS[$scenario]} $base $cur")
done
log "callgrind: startup (no scenario)"
base=$(count baseline "")
cur=$(count current "")
rows+=("startup - $base $cur")
took=$(($(date +%s) - started))

# table COLUMN: one row per run; COLUMN 0 is the total, 1 the server alone.
table() {
  printf '%-10s %9s %15s %15s %7s %15s %15s\n' scenario requests "Ir $BASELINE" "Ir $CURRENT" \
    ratio "Ir/req $BASELINE" "Ir/req $CURRENT"
  local row f
  for row in "${rows[@]}"; do
    read -r -a f <<<"$row" # scenario requests base_total base_server cur_total cur_server
    [ "$1" -eq 0 ] || [ "${f[0]}" != startup ] || continue
    awk -v s="${f[0]}" -v n="${f[1]}" -v b="${f[2 + $1]}" -v c="${f[4 + $1]}" 'BEGIN {
      pb = n == "-" ? "-" : sprintf("%.0f", b / n)
      pc = n == "-" ? "-" : sprintf("%.0f", c / n)
      printf "%-10s %9s %15d %15d %7.3f %15s %15s\n", s, n, b, c, c / b, pb, pc
    }'
  done
}

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "baseline: $BASELINE_TEXT"
echo "against: $CURRENT_TEXT"
if [ -n "${CHANGES:-}" ]; then
  echo "  ($CURRENT: with these uncommitted changes under src/ or tests/)"
  while IFS= read -r line; do echo "    $line"; done <<<"$CHANGES"
fi
echo "compiler: $(g++ --version | head -n 1); driver: g++ -std=c++20 -O3 -DNDEBUG"
echo "counter: $(valgrind --version) --tool=callgrind"
echo "command: bench/instructions.sh $*"
echo
echo "Whole run (total Ir, the summary line of callgrind's file):"
table 0
echo
echo "The server alone (Ir inside WorkerCore::serve, Connection::on_events and"
echo "WorkerCore::run_once, less the scripted transport's reads and writes):"
table 1
echo
echo "ratio: the second build / the baseline. startup: the driver without a scenario"
echo "(process start, libraries, its usage line), counted in each scenario's total too."
echo "callgrind runs took $took s."
[ ! -e "$WORK/failed" ]
