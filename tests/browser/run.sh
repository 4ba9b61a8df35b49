#!/usr/bin/env bash
# Runs a built talomer binary as an operator would and talks to it with real clients:
# curl and Python's http.client (clients.py), then headless Chromium driven by
# playwright-core (browser.test.mjs). The service and its clients share one private
# network namespace, so the test owns port 8080 and nothing outside can reach it.
# At the end the service is stopped with SIGTERM; it must exit 0, having written only
# its banner line to standard output and nothing to standard error.
#
# Usage: tests/browser/run.sh path/to/talomer
# Needs chromium, node and npm (scripts/ensure-deps.sh browser) and root for unshare.
# Prints one line per check and closes with "N passed, N failed"; exits 1 on any failure.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BANNER='🚀 TALOMER V1.1 - Iniciando motor de consultoría...'
PORT=8080
STOP_WAIT_S=45 # the service's graceful stop may take up to 30 s plus a check interval

record() { # record PASS|FAIL name [why]
  local verdict=$1 name=$2 why=${3-}
  if [ "$verdict" = PASS ]; then
    echo "  ok   $name"
    echo "PASS $name" >>"$RESULTS"
  else
    echo "  FAIL $name${why:+ -- $why}"
    echo "FAIL $name${why:+: $why}" >>"$RESULTS"
  fi
}

# Runs inside the private network namespace: the service's whole life and every client.
inside() {
  local bin=$1 work pid rc started why t0 stop_ms
  ip link set lo up
  work=$(mktemp -d /tmp/talomer-browser-run.XXXXXX)
  mkdir "$work/state"
  (cd "$work/state" && exec "$bin" >"$work/stdout" 2>"$work/stderr") &
  pid=$!
  trap 'kill -KILL "$pid" 2>/dev/null || true' EXIT

  started=no
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then started=yes; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$started" = yes ]; then
    record PASS "talomer accepts connections on port $PORT"
  else
    if kill -0 "$pid" 2>/dev/null; then why="not listening after 10 s"; else why="it exited"; fi
    record FAIL "talomer accepts connections on port $PORT" "$why"
  fi
  if [ -d "$work/state/baul_tesoros" ] && [ -s "$work/state/talomer.db" ]; then
    record PASS "talomer prepared baul_tesoros/ and talomer.db in its working directory"
  else
    record FAIL "talomer prepared baul_tesoros/ and talomer.db in its working directory" \
      "$(ls -A "$work/state" | tr '\n' ' ')"
  fi

  if [ "$started" = yes ]; then
    echo "clients (curl, http.client):"
    timeout 120 python3 "$HERE/clients.py" "http://127.0.0.1:$PORT" "$RESULTS" \
      || { rc=$?; [ "$rc" -eq 1 ] || record FAIL "clients check ran to its end" "exit status $rc"; }
    echo "browser (Chromium):"
    timeout 900 node "$HERE/browser.test.mjs" "http://127.0.0.1:$PORT" "$RESULTS" \
      || { rc=$?; [ "$rc" -eq 1 ] || record FAIL "browser test ran to its end" "exit status $rc"; }
  fi

  echo "stop:"
  kill -TERM "$pid" 2>/dev/null || true
  t0=$(date +%s%N)
  for _ in $(seq 1 $((STOP_WAIT_S * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    record FAIL "SIGTERM stops talomer" "still running after ${STOP_WAIT_S} s"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rc=0
  wait "$pid" || rc=$?
  stop_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  if [ "$rc" -eq 0 ]; then
    record PASS "SIGTERM stops talomer with exit status 0 (after ${stop_ms} ms)"
  else
    record FAIL "SIGTERM stops talomer with exit status 0" "exit status $rc after ${stop_ms} ms"
  fi
  if printf '%s\n' "$BANNER" | cmp -s - "$work/stdout"; then
    record PASS "standard output is exactly the banner line"
  else
    record FAIL "standard output is exactly the banner line" "$(head -c 300 "$work/stdout" | od -c | head -5 | tr '\n' ' ')"
  fi
  if [ ! -s "$work/stderr" ]; then
    record PASS "standard error is empty"
  else
    record FAIL "standard error is empty" "$(head -c 300 "$work/stderr" | tr '\n' ' ')"
  fi
  trap - EXIT
  rm -rf "$work"
}

if [ "${1-}" = --inside ]; then
  RESULTS=$3
  inside "$2"
  exit 0
fi

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 path/to/talomer (an executable built talomer binary)" >&2
  exit 2
fi
BIN=$(realpath "$1")
CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
export CHROMIUM
for tool in "$CHROMIUM" node npm unshare ip curl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "$0: $tool is missing; run scripts/ensure-deps.sh browser (as root)" >&2
    echo "0 passed, 1 failed"
    exit 2
  fi
done

# playwright-core only drives the Debian chromium; it never downloads a browser of its own.
pinned=$(node -p "require('$HERE/package-lock.json').packages['node_modules/playwright-core'].version")
installed=$(node -p "try { require('$HERE/node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$installed" != "$pinned" ]; then
  echo "installing playwright-core $pinned (npm ci)"
  (cd "$HERE" && npm ci --no-audit --no-fund --loglevel=error)
fi

RESULTS=$(mktemp /tmp/talomer-browser-results.XXXXXX)
trap 'rm -f "$RESULTS"' EXIT
ns_rc=0
unshare --net bash "$HERE/run.sh" --inside "$BIN" "$RESULTS" || ns_rc=$?
if [ "$ns_rc" -ne 0 ]; then
  record FAIL "test run in its network namespace" "exit status $ns_rc"
fi

passed=$(grep -c '^PASS ' "$RESULTS" || true)
failed=$(grep -c '^FAIL ' "$RESULTS" || true)
if [ "$failed" -ne 0 ]; then
  echo "failed checks:"
  grep '^FAIL ' "$RESULTS" | sed 's/^FAIL /  /'
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
