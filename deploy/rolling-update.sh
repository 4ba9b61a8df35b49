#!/usr/bin/env bash
# A rolling update of the Deployment in deploy/kubernetes.yaml, simulated on one machine,
# under steady load, counting every request.
#
# - Three replicas of the release binary, each in its own network namespace with a veth
#   pair to a "node" namespace, as pods are; each runs as uid 10001 in a fresh vault
#   folder (the pod's emptyDir).
# - HAProxy in the node namespace as the Service: TCP mode, round robin, no retries and no
#   health checks of its own, so that like kube-proxy it only spreads new connections
#   over the endpoints it is given and never hides a failed one.
# - deploy/rolling-load.py in the node namespace: keep-alive clients, connection-per-request
#   clients and 1 MB form uploads to POST /formular, counting sent, answered and failed
#   requests, and why, per kind of client.
# - Each replica rolled as the Deployment does it, twice over: out of the Service (the
#   endpoint removal: HAProxy's runtime API, "set server pods/rN state maint"), the preStop
#   pause, SIGTERM, its exit awaited (SIGKILL when the pod's grace period runs out), a new
#   replica started, probed like the readiness probe until GET / answers, back in.
#
# Waits: the grace period always comes from kubernetes.yaml. By default (CI) the preStop
# pause is 1 s and the readiness probe polls every 0.2 s; with --full they are the
# manifest's preStop seconds and readiness periodSeconds/timeoutSeconds, which shows that
# the manifest's timings lose nothing.
#
# Usage (as root): deploy/rolling-update.sh [--binary PATH] [--full] [--rounds N]
# Prints each step, the counts per kind of client, one line per check and "N passed,
# N failed"; exits 1 when any request failed, a replica did not stop with status 0 within
# the grace period, or a new one did not become ready.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KUBE=$ROOT/deploy/kubernetes.yaml
PY=/usr/bin/python3
BIN=$ROOT/build/release/talomer
full=no
rounds=2
while [ $# -gt 0 ]; do
  case $1 in
    --binary) BIN=$2; shift 2 ;;
    --full) full=yes; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: $0 [--binary PATH] [--full] [--rounds N]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "rolling-update.sh: run as root (network namespaces)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "rolling-update.sh: no binary at $BIN" >&2; exit 1; }
"$ROOT/scripts/ensure-deps.sh" image

# The pod's timings, from the manifest.
read -r GRACE PRESTOP PERIOD PROBE_TIMEOUT < <("$PY" - "$KUBE" <<'EOF'
import sys, yaml
dep = next(d for d in yaml.safe_load_all(open(sys.argv[1])) if d and d["kind"] == "Deployment")
pod = dep["spec"]["template"]["spec"]
ctr = pod["containers"][0]
ready = ctr["readinessProbe"]
print(pod["terminationGracePeriodSeconds"], ctr["lifecycle"]["preStop"]["sleep"]["seconds"],
      ready.get("periodSeconds", 10), ready.get("timeoutSeconds", 1))
EOF
)
if [ "$full" = yes ]; then
  prestop=$PRESTOP probe_every=$PERIOD steady=10
else
  prestop=1 probe_every=0.2 steady=2
fi
echo "manifest: grace ${GRACE} s, preStop ${PRESTOP} s, readiness every ${PERIOD} s (timeout ${PROBE_TIMEOUT} s)"
echo "this run: preStop ${prestop} s, readiness probe every ${probe_every} s, grace ${GRACE} s, $rounds rounds"

WORK=$(mktemp -d /tmp/talomer-rolling.XXXXXX)
chmod 0755 "$WORK"
install -m 0755 "$BIN" "$WORK/talomer"
tag=$$
NODE=talomer-node-$tag
declare -A POD_PID
HAPROXY_PID=
LOAD_PID=
cleanup() {
  set +e
  for pid in "${POD_PID[@]}" $HAPROXY_PID $LOAD_PID; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
  for i in 1 2 3; do ip netns delete "talomer-r$i-$tag" 2>/dev/null; done
  ip netns delete "$NODE" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=deploy/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
ms() { echo $(($(date +%s%N) / 1000000)); }
t_start=$(ms)
stamp() { printf '%6.1f s  ' "$(awk -v t="$(($(ms) - t_start))" 'BEGIN { print t / 1000 }')"; }

# ---- network: a node namespace, and a pod namespace per replica joined to it by a veth
ip netns add "$NODE"
ip -n "$NODE" link set lo up
for i in 1 2 3; do
  ns=talomer-r$i-$tag
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "tlm$tag-$i" netns "$NODE" type veth peer name eth0 netns "$ns"
  ip -n "$NODE" addr add "10.244.$i.1/24" dev "tlm$tag-$i"
  ip -n "$NODE" link set "tlm$tag-$i" up
  ip -n "$ns" addr add "10.244.$i.2/24" dev eth0
  ip -n "$ns" link set eth0 up
done

declare -A GEN
start_pod() { # start_pod I: a new replica in pod namespace I, from a fresh vault folder
  local i=$1 dir
  GEN[$i]=$((${GEN[$i]:-0} + 1))
  dir=$WORK/r$i-${GEN[$i]}
  install -d -m 0700 -o 10001 -g 10001 "$dir"
  (cd "$dir" && exec ip netns exec "talomer-r$i-$tag" setpriv --reuid=10001 --regid=10001 \
    --clear-groups "$WORK/talomer" >"$WORK/r$i-${GEN[$i]}.out" 2>"$WORK/r$i-${GEN[$i]}.err") &
  POD_PID[$i]=$!
}
probe() { # probe I: the readiness probe's request
  [ "$(ip netns exec "$NODE" curl -s -o /dev/null -w '%{http_code}' -m "$PROBE_TIMEOUT" \
    -H 'Connection: close' -A kube-probe/1.30 "http://10.244.$1.2:8080/" 2>/dev/null)" = 200 ]
}
wait_ready() { # wait_ready I: probes until it answers, at most 30 s; prints the ms taken
  local i=$1 t0
  t0=$(ms)
  until probe "$i"; do
    if [ $(($(ms) - t0)) -gt 30000 ]; then echo timeout; return 1; fi
    sleep "$probe_every"
  done
  echo $(($(ms) - t0))
}
admin() { # admin COMMAND: HAProxy's runtime API on its stats socket
  "$PY" -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while chunk := s.recv(65536): out += chunk
sys.stdout.write(out.decode())' "$WORK/haproxy.sock" "$1"
}
server_sessions() { # server_sessions I: current connections from HAProxy to replica I
  admin "show stat" | awk -F, -v s="r$1" '$1 == "pods" && $2 == s { print $5 }'
}
await_exit() { # await_exit PID DEADLINE-MS: sets RC to the replica's exit status; SIGKILL
  # at the deadline, as the kubelet does when the grace period runs out. (Not in a command
  # substitution: only this shell can wait for its children.)
  local pid=$1 deadline=$2
  while [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null || echo Z)" != Z ]; do
    if [ "$(ms)" -ge "$deadline" ]; then kill -KILL "$pid"; fi
    sleep 0.02
  done
  RC=0
  wait "$pid" || RC=$?
}

ok_rolls=0
bad_rolls=()
echo
stamp; echo "starting replicas r1 r2 r3 in their pod namespaces"
for i in 1 2 3; do start_pod "$i"; done
for i in 1 2 3; do
  took=$(wait_ready "$i") || { fail "replica r$i answers GET / after its start"; exit 1; }
done

cat >"$WORK/haproxy.cfg" <<EOF
global
    stats socket $WORK/haproxy.sock mode 600 level admin
    maxconn 4096
defaults
    mode tcp
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    retries 0
frontend service
    bind 127.0.0.1:80
    default_backend pods
backend pods
    balance roundrobin
    server r1 10.244.1.2:8080
    server r2 10.244.2.2:8080
    server r3 10.244.3.2:8080
EOF
ip netns exec "$NODE" haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
HAPROXY_PID=$!
for _ in $(seq 50); do [ -S "$WORK/haproxy.sock" ] && break; sleep 0.1; done
ip netns exec "$NODE" "$PY" "$ROOT/deploy/rolling-load.py" --target 127.0.0.1:80 --max-seconds 1200 \
  --json "$WORK/load.json" >"$WORK/load.out" 2>&1 &
LOAD_PID=$!
stamp; echo "HAProxy and the load running; steady for $steady s"
sleep "$steady"

for round in $(seq "$rounds"); do
  for i in 1 2 3; do
    old=${POD_PID[$i]}
    t_del=$(ms)
    admin "set server pods/r$i state maint" >/dev/null
    conns=$(server_sessions "$i")
    stamp; echo "round $round r$i: out of the Service with $conns open connections; preStop $prestop s"
    sleep "$prestop"
    t_term=$(ms)
    kill -TERM "$old" 2>/dev/null || true # an early death still shows in its exit status
    await_exit "$old" $((t_del + GRACE * 1000))
    rc=$RC
    stop_ms=$(($(ms) - t_term))
    left=$(server_sessions "$i")
    stamp; echo "round $round r$i: SIGTERM -> exit status $rc after $stop_ms ms ($left connections left)"
    start_pod "$i"
    if ! took=$(wait_ready "$i"); then
      bad_rolls+=("round $round r$i: the new replica never answered GET /")
      break 2
    fi
    admin "set server pods/r$i state ready" >/dev/null
    stamp; echo "round $round r$i: new replica ready after $took ms, back in the Service"
    if [ "$rc" = 0 ] && [ $((stop_ms + prestop * 1000)) -lt $((GRACE * 1000)) ]; then
      ok_rolls=$((ok_rolls + 1))
    else
      bad_rolls+=("round $round r$i: exit status $rc after $stop_ms ms")
    fi
    echo "$stop_ms" >>"$WORK/stop_ms"
  done
done
stamp; echo "rolled; steady for $steady s"
sleep "$steady"
kill -TERM "$LOAD_PID"
load_rc=0
wait "$LOAD_PID" || load_rc=$?
LOAD_PID=
stamp; echo "load stopped"
for i in 1 2 3; do
  kill -TERM "${POD_PID[$i]}"
  await_exit "${POD_PID[$i]}" $(($(ms) + GRACE * 1000))
  [ "$RC" = 0 ] || bad_rolls+=("final stop of r$i: exit status $rc")
done
POD_PID=()
kill -TERM "$HAPROXY_PID"
wait "$HAPROXY_PID" 2>/dev/null || true
HAPROXY_PID=

echo
cat "$WORK/load.out"
echo
slowest=$(sort -n "$WORK/stop_ms" 2>/dev/null | tail -1)
echo "slowest stop after SIGTERM: ${slowest:-none} ms; run time $(( ($(ms) - t_start) / 1000 )) s"
check_kind() { # check_kind KIND: every request of that kind answered
  local line
  line=$("$PY" -c 'import json, sys
s = json.load(open(sys.argv[1]))["kinds"][sys.argv[2]]
print(s["sent"], s["answered"], s["failed"])' "$WORK/load.json" "$1" 2>/dev/null || echo "0 0 0")
  read -r sent answered nfailed <<<"$line"
  if [ "$sent" -gt 0 ] && [ "$answered" = "$sent" ] && [ "$nfailed" = 0 ]; then
    pass "$1: $sent sent, all answered"
  else
    fail "$1: $sent sent, $answered answered, $nfailed failed"
  fi
}
check_kind "keep-alive GET /"
check_kind "per-request GET /"
check_kind "upload 1 MB POST /formular"
if [ "$load_rc" = 0 ]; then pass "the load generator saw no failure"; else fail "the load generator saw no failure" "exit status $load_rc"; fi
if [ "$ok_rolls" -eq $((rounds * 3)) ] && [ ${#bad_rolls[@]} -eq 0 ]; then
  pass "$ok_rolls rolls: each replica stopped with status 0 within the ${GRACE} s grace period, each new one ready"
else
  fail "every roll within the grace period with status 0" "$(printf '%s; ' "${bad_rolls[@]}")"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
