#!/usr/bin/env bash
# Runs a built talomer binary as an operator would and talks to it with real clients:
# curl and Python's http.client (clients.py), Node's http module (clients.mjs), then
# headless Chromium driven by playwright-core (browser.test.mjs). The service and its
# clients share one private network namespace, so the test owns port 8080 and nothing
# outside can reach it. At the end the service is stopped with SIGTERM; it must exit 0,
# having written only its banner line to standard output and nothing to standard error.
#
# Each client part first lists the checks it will make (PART --list) and then records one
# line per check in the results file (verdict, name, note; tab-separated). A listed check
# that the part never recorded, or recorded twice, is a failure, and so is an exit status
# other than 0 and 1, or 1 without a recorded failure: a part that cannot start (say, a
# node too old for playwright-core) fails the run instead of leaving it green.
#
# Usage: tests/browser/run.sh path/to/talomer
# Needs chromium, node and npm (scripts/ensure-deps.sh browser) and root for unshare.
# Prints one line per check and closes with "N passed, N failed"; exits 1 on any failure.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BANNER='🚀 TALOMER V1.1 - Iniciando motor de consultoría...'
PORT=8080
STOP_WAIT_S=45 # the service's graceful stop may take up to 30 s plus a check interval

# The client parts: label, time limit in seconds, interpreter and script in this folder,
# which is given BASE_URL RESULTS_FILE to run, or --list to list its checks.
PARTS=(
  "clients (curl, http.client)|300|python3|clients.py"
  "clients (node http)|300|node|clients.mjs"
  "browser (Chromium)|900|node|browser.test.mjs"
)

record() { # record PASS|FAIL name [why]
  local verdict=$1 name=$2 why=${3-}
  why=$(printf '%s' "$why" | tr '\t\n' '  ')
  if [ "$verdict" = PASS ]; then
    echo "  ok   $name"
  else
    echo "  FAIL $name${why:+ -- $why}"
  fi
  printf '%s\t%s\t%s\n' "$verdict" "$name" "$why" >>"$RESULTS"
}

# Compares what part number $1 recorded (the results file from line $2 on) with the list it
# gave beforehand; $3 says how it ended ("exit status N", or why it did not run).
audit_part() {
  local label list from=$2 ended=$3 recorded kind name count failures=0
  IFS='|' read -r label _ _ <<<"${PARTS[$1]}"
  list="$LISTS/$1"
  recorded=$(mktemp /tmp/talomer-browser-part.XXXXXX)
  tail -n +"$from" "$RESULTS" >"$recorded"
  while IFS=$'\t' read -r kind name count; do
    case "$kind" in
      missing) record FAIL "$name" "never recorded; $label: $ended" ;;
      repeated) record FAIL "$name" "recorded $count times" ;;
      unlisted) record FAIL "$label: recorded a check it did not list" "$name" ;;
      failures) failures=$name ;;
    esac
  done < <(awk -F'\t' '
    FNR == NR { listed[$0] = 1; order[++n] = $0; next }
    { seen[$2]++; if ($1 == "FAIL") fails++; else if (!($2 in listed)) print "unlisted\t" $2 }
    END {
      for (i = 1; i <= n; i++) {
        if (!seen[order[i]]) print "missing\t" order[i]
        else if (seen[order[i]] > 1) print "repeated\t" order[i] "\t" seen[order[i]]
      }
      print "failures\t" fails + 0
    }' "$list" "$recorded")
  rm -f "$recorded"
  case "$ended" in
    "exit status 0") ;;
    "exit status 1") [ "$failures" -gt 0 ] || record FAIL "$label ran to its end" "$ended with no failure recorded" ;;
    *) record FAIL "$label ran to its end" "$ended" ;;
  esac
}

# Runs inside the private network namespace: the service's whole life and every client.
inside() {
  local bin=$1 work pid rc started why t0 stop_ms i label limit interpreter script from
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

  for i in "${!PARTS[@]}"; do
    IFS='|' read -r label limit interpreter script <<<"${PARTS[$i]}"
    echo "$label:"
    from=$(($(wc -l <"$RESULTS") + 1))
    if [ "$started" = yes ]; then
      rc=0
      timeout "$limit" "$interpreter" "$HERE/$script" "http://127.0.0.1:$PORT" "$RESULTS" || rc=$?
      audit_part "$i" "$from" "exit status $rc"
    else
      audit_part "$i" "$from" "not run, talomer was not accepting connections"
    fi
  done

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
  RESULTS=$3 LISTS=$4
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
LISTS=$(mktemp -d /tmp/talomer-browser-lists.XXXXXX)
trap 'rm -rf "$RESULTS" "$LISTS"' EXIT

# Each part's list of checks, taken before anything runs. A part that cannot list is
# already a failure; its empty list then turns every check it records into a failure too.
for i in "${!PARTS[@]}"; do
  IFS='|' read -r label _ interpreter script <<<"${PARTS[$i]}"
  if ! "$interpreter" "$HERE/$script" --list >"$LISTS/$i" 2>"$LISTS/$i.err"; then
    record FAIL "$label: lists its checks" \
      "$(grep -v '^[[:space:]]*$' "$LISTS/$i.err" | sed -n '1,6p;$p' | uniq | tr '\n' ' ')"
    : >"$LISTS/$i"
  elif [ ! -s "$LISTS/$i" ]; then
    record FAIL "$label: lists its checks" "the list is empty"
  elif [ -n "$(sort "$LISTS/$i" | uniq -d)" ]; then
    record FAIL "$label: lists its checks" "names listed twice: $(sort "$LISTS/$i" | uniq -d | head -3)"
  fi
done

ns_rc=0
unshare --net bash "$HERE/run.sh" --inside "$BIN" "$RESULTS" "$LISTS" || ns_rc=$?
if [ "$ns_rc" -ne 0 ]; then
  record FAIL "test run in its network namespace" "exit status $ns_rc"
fi

passed=$(grep -c '^PASS'$'\t' "$RESULTS" || true)
failed=$(grep -c '^FAIL'$'\t' "$RESULTS" || true)
if [ "$failed" -ne 0 ]; then
  echo "failed checks:"
  grep '^FAIL'$'\t' "$RESULTS" | awk -F'\t' '{ print "  " $2 ($3 != "" ? " -- " $3 : "") }'
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
