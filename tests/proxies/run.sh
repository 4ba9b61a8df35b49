#!/usr/bin/env bash
# The proxy matrix (README, "Tests"): the rows of corpus.py through real front proxies,
# each with a reused upstream connection, to talomer and to nginx as a comparison backend.
#   tests/proxies/run.sh [--quick|--full] path/to/talomer
# --quick (make test-proxies): HAProxy and the ingress-style nginx, both backends, the
# second client 0 ms, 10 ms and right after the answer. --full (make test-proxies-full,
# the default): every proxy, 0, 10 and 50 ms and right after the answer.
# Needs root (a private network namespace) and scripts/ensure-deps.sh proxies.
# Writes build/proxies/results.md; exits 1 when a fault is the server's or the server
# closed a connection silently, 2 when the matrix could not run.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

if [ -z "${PROXIES_IN_NETNS-}" ]; then
  # Port 8080 is fixed in the binary and the proxies bind fixed ports too: a namespace of
  # our own keeps them from anything else on the machine.
  exec env PROXIES_IN_NETNS=1 unshare --net -- "$0" "$@"
fi
ip link set lo up

mode=--full
case "${1-}" in --quick|--full) mode=$1; shift ;; esac
[ $# -ge 1 ] || { echo "usage: $0 [--quick|--full] path/to/talomer [matrix.py options]" >&2; exit 2; }
binary=$(realpath "$1"); shift
out=${PROXIES_OUT:-$ROOT/build/proxies/results.md}

if [ "$mode" = --quick ]; then
  opts=(--proxies haproxy,nginx-ingress --gaps-ms 0,10,ans --limit-s 150)
else
  opts=(--proxies haproxy,nginx-ingress,nginx,varnish,trafficserver,apache,caddy,squid
        --gaps-ms 0,10,50,ans --limit-s 420)
fi

work=$(mktemp -d /tmp/talomer-proxies.XXXXXX)
chmod 755 "$work" # the proxies' and nginx's workers drop root
status=0
# The whole run is bounded: matrix.py stops its own processes by id at its limit; this
# bound catches the script itself hanging.
PROXIES_WORK=$work timeout --kill-after=20 600 \
  python3 -B "$HERE/matrix.py" "${opts[@]}" --out "$out" \
  --command "tests/proxies/run.sh $mode ${binary#"$ROOT/"}" \
  "$@" "$binary" || status=$?
# The logs of every process stay when the run failed.
if [ $status -eq 0 ]; then rm -rf "$work"; else echo "logs: $work"; fi
exit $status
