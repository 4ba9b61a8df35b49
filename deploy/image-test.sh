#!/usr/bin/env bash
# Builds the image (deploy/image.sh) and runs it for real, the way the pod runs it: in a
# private network namespace, read-only root, non-root, all capabilities dropped, the
# vault on a tmpfs volume. Checks:
#   - the image: at most 20 MB; its files are the binary, passwd and group, the loader
#     and exactly the libraries the loader resolves for the binary inside the image;
#     the user, working directory, volume, stop signal and entry point;
#   - the running container: uid/gid 10001 without capabilities, its own system-call
#     filter, the root read-only, the vault prepared in the volume, the banner its only
#     output;
#   - its answers: GET / (the 1933-byte page), POST /formular (the 269-byte JSON), 404;
#   - a second container on the same port: status 1 and the "Address already in use" line;
#   - `podman stop -t 45` of the idle container: status 0 within 2.5 s.
#
# Usage (as root): deploy/image-test.sh [--no-build] [--tag NAME]     (default talomer:1.1)
# Prints one line per check and closes with "N passed, N failed"; exits 1 on any failure.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=deploy/podman.sh
. "$ROOT/deploy/podman.sh"
TAG=talomer:1.1
build=yes
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build=no; shift ;;
    --tag) TAG=$2; shift 2 ;;
    *) echo "usage: $0 [--no-build] [--tag NAME]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "image-test.sh: run as root" >&2; exit 1; }
"$ROOT/scripts/ensure-deps.sh" image

# shellcheck source=deploy/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
ms() { echo $(($(date +%s%N) / 1000000)); }

t0=$(ms)
if [ "$build" = yes ]; then
  echo "== build"
  "$ROOT/deploy/image.sh" --tag "$TAG"
fi

id=talomer-imgtest-$$
NS=$id
WORK=$(mktemp -d /tmp/talomer-imgtest.XXXXXX)
cleanup() {
  "${PODMAN[@]}" rm -f -v -t 0 "$id-a" "$id-b" "$id-files" >/dev/null 2>&1 || true
  ip netns delete "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo
echo "== the image $TAG"
size=$("${PODMAN[@]}" image inspect --format '{{.Size}}' "$TAG")
check "size $size bytes, at most 20 MB" test "$size" -le 20000000
# shellcheck disable=SC2016 # a Go template, not shell
config=$("${PODMAN[@]}" image inspect --format \
  'user={{.Config.User}} wd={{.Config.WorkingDir}} vol={{range $k, $v := .Config.Volumes}}{{$k}} {{end}}stop={{.Config.StopSignal}} entry={{.Config.Entrypoint}} cmd={{.Config.Cmd}}' "$TAG")
echo "    $config"
check "runs /usr/local/bin/talomer alone as 10001:10001 in the volume /var/lib/talomer, stops with SIGTERM" \
  test "$config" = 'user=10001:10001 wd=/var/lib/talomer vol=/var/lib/talomer stop=SIGTERM entry=[/usr/local/bin/talomer] cmd=[]'

# The image's files, and what its own loader resolves for the binary inside it.
"${PODMAN[@]}" create --name "$id-files" "$TAG" >/dev/null
mkdir "$WORK/root"
"${PODMAN[@]}" export -o "$WORK/image.tar" "$id-files"
tar -C "$WORK/root" -xf "$WORK/image.tar"
tar -tvf "$WORK/image.tar" >"$WORK/listing"
files=$(awk '$1 !~ /^d/ { sub(/^\.?\//, "", $6); print "/" $6 }' "$WORK/listing" | sort)
echo "    files: $(tr '\n' ' ' <<<"$files")"
loader=$(awk '$1 ~ /^\// && $2 ~ /^\(/ { print $1 }' <(ldd "$WORK/root/usr/local/bin/talomer" 2>/dev/null || true))
resolved=$("${PODMAN[@]}" run --rm --network none "${PODMAN_LIMITS[@]}" \
  --entrypoint "${loader:-/lib64/ld-linux-x86-64.so.2}" "$TAG" --list /usr/local/bin/talomer 2>&1 || true)
wanted=$( {
  printf '%s\n' /etc/group /etc/passwd /usr/local/bin/talomer
  awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$resolved"
} | sort -u)
# shellcheck disable=SC2016 # expanded by the inner bash
check "the loader inside the image resolves every library, SQLite's and libseccomp's too" \
  bash -c '! grep -q "not found" <<<"$1" && grep -q "libsqlite3" <<<"$1" &&
    grep -q "libseccomp" <<<"$1"' _ "$resolved"
check "its files are exactly the binary, passwd, group, the loader and those libraries" \
  diff <(echo "$files") <(echo "$wanted")
check "passwd and group name the service's user, 10001, and no one else" \
  test "$(cat "$WORK/root/etc/passwd" "$WORK/root/etc/group" | cut -d: -f1,3 | sort -u)" = "talomer:10001"

echo
echo "== the container: private network, read-only root, non-root, vault on a tmpfs volume"
ip netns add "$NS"
ip -n "$NS" link set lo up
# shellcheck disable=SC2054 # commas separate mount options
run_opts=(--network "ns:/run/netns/$NS" --read-only --read-only-tmpfs=false --cap-drop=all
  --security-opt no-new-privileges "${PODMAN_LIMITS[@]}"
  # U: the tmpfs belongs to the image's user, as fsGroup makes the pod's emptyDir its own.
  --tmpfs /var/lib/talomer:rw,size=32m,mode=0700,U)
in_ns() { ip netns exec "$NS" "$@"; }
"${PODMAN[@]}" run -d --name "$id-a" "${run_opts[@]}" "$TAG" >/dev/null
up=no
for _ in $(seq 100); do
  if in_ns curl -s -o /dev/null -m 1 http://127.0.0.1:8080/; then up=yes; break; fi
  sleep 0.1
done
check "it answers on port 8080 within 10 s of the start" test "$up" = yes
pid=$("${PODMAN[@]}" inspect --format '{{.State.Pid}}' "$id-a")
status=$(grep -E '^(Uid|Gid|CapEff):' "/proc/$pid/status" | tr -s '\t ' ' ' | tr '\n' ' ')
echo "    process: $status"
check "the process runs as uid and gid 10001 without any capability" \
  test "$status" = "Uid: 10001 10001 10001 10001 Gid: 10001 10001 10001 10001 CapEff: 0000000000000000 "
# The runtime's default profile is one filter at most; the service adds its own two (the
# allow-list, and the guard on its open database file).
filters=$(awk '/^(NoNewPrivs|Seccomp|Seccomp_filters):/ { printf "%s ", $2 }' "/proc/$pid/status")
echo "    NoNewPrivs, Seccomp, Seccomp_filters: $filters"
check "it serves under its own system-call filter, inside the runtime's" \
  awk -v f="$filters" 'BEGIN { split(f, v, " "); exit !(v[1] == 1 && v[2] == 2 && v[3] >= 2) }'
if touch "/proc/$pid/root/usr/write-test" 2>"$WORK/touch.err"; then
  fail "the root file system is read-only" "root could create /usr/write-test in it"
else
  check "the root file system is read-only" grep -q 'Read-only file system' "$WORK/touch.err"
fi
vault=$(cd "/proc/$pid/root/var/lib/talomer" && stat -c '%n:%u:%F' -- * | tr '\n' ' ')
check "it prepared its vault in the volume ($vault)" \
  test "$vault" = "baul_tesoros:10001:directory talomer.db:10001:regular file "
logs=$("${PODMAN[@]}" logs "$id-a" 2>&1)
check "its only output is the banner line" test "$(wc -l <<<"$logs")" -eq 1 -a -n "$logs"

request() { # request NAME METHOD PATH -> "status type bytes" (body in $WORK/NAME)
  in_ns curl -s -m 5 -X "$2" ${4:+--data-binary "$4"} -o "$WORK/$1" \
    -w '%{http_code} %{content_type} %{size_download}' "http://127.0.0.1:8080$3" || true
}
got=$(request page GET /)
check "GET / answers 200 text/html; charset=utf-8, 1933 bytes ($got)" \
  test "$got" = "200 text/html; charset=utf-8 1933"
check "the page is the landing page with the project request form" \
  grep -q '<form' "$WORK/page"
got=$(request json POST /formular 'municipio=Tunja&proyecto=acueducto')
check "POST /formular answers 200 application/json, 269 bytes ($got)" \
  test "$got" = "200 application/json 269"
check "the answer is one JSON object" /usr/bin/python3 -c \
  'import json, sys; assert isinstance(json.load(open(sys.argv[1])), dict)' "$WORK/json"
got=$(request missing GET /no-such-page)
check "GET /no-such-page answers 404 with an empty body ($got)" test "${got%% *} ${got##* }" = "404 0"

echo
echo "== a second container on the same port"
rc=0
"${PODMAN[@]}" run --name "$id-b" "${run_opts[@]}" "$TAG" >"$WORK/b.out" 2>"$WORK/b.err" || rc=$?
echo "    status $rc, stderr: $(cat "$WORK/b.err")"
check "it ends with status 1" test "$rc" -eq 1
check "its standard error is the one 'Address already in use' line" test "$(cat "$WORK/b.err")" = \
  'Error: Os { code: 98, kind: AddrInUse, message: "Address already in use" }'
got=$(request page GET /)
check "the first container still answers ($got)" test "${got%% *}" = 200

echo
echo "== podman stop -t 45 of the idle container"
t_stop=$(ms)
"${PODMAN[@]}" stop -t 45 "$id-a" >/dev/null
elapsed=$(($(ms) - t_stop))
code=$("${PODMAN[@]}" inspect --format '{{.State.ExitCode}}' "$id-a")
echo "    stopped in $elapsed ms, status $code"
check "status 0 (the graceful stop, not SIGKILL's 137)" test "$code" = 0
check "within 2.5 s ($elapsed ms)" test "$elapsed" -le 2500

echo
echo "image test: $(( ($(ms) - t0) / 1000 )) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
