#!/usr/bin/env bash
# The arm64 binary on Debian's arm64 cloud kernel, booted under
# qemu-system-aarch64 with software emulation: a first proof on the other
# architecture users run. One VM per processor count (1, 8, 12); each guest
# is a busybox initramfs that starts talomer in a folder of its own and
# checks, for the host to read off its console:
#   - the filter is on (Seccomp: 2) and one worker runs per processor
#     (workers + acceptor + main thread);
#   - GET / and POST /formular answer the golden page and record, byte for
#     byte, and any other path 404;
#   - after a burst of clients that leave partial heads and go, it still
#     serves: the heap's shrinking makes glibc read the overcommit setting,
#     which the filter answers on each architecture in its own registers;
#   - SIGTERM ends it with status 0 and nothing on standard error.
# The scenarios of tests/vm/run.sh (floods, uploads) need an arm64 python in
# the guest and are not run here.
#
# Usage: tests/vm/arm64.sh BINARY       (BINARY: build/release-arm64/talomer)
# Needs scripts/ensure-deps.sh vm arm64 (qemu-system-arm, the arm64 libraries).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
CACHE=${VM_CACHE:-$ROOT/build/vm}/arm64
read -r -a PROCESSORS <<<"${VM_ARM64_PROCESSORS:-1 8 12}"

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 BINARY" >&2
  exit 2
fi
BIN=$(realpath "$1")
aarch64-linux-gnu-readelf -h "$BIN" 2>/dev/null | grep -q 'AArch64' ||
  { echo "arm64: $BIN is not an arm64 binary" >&2; exit 2; }
command -v qemu-system-aarch64 >/dev/null || { echo "arm64: qemu-system-aarch64 missing" >&2; exit 2; }
mkdir -p "$CACHE"
log() { echo "vm-arm64: $*" >&2; }
# shellcheck source=tests/vm/kernel.sh
. "$HERE/kernel.sh"

# The kernel package that linux-image-cloud-arm64 names today, and the static
# busybox, both for arm64, fetched once (apt's sandbox user needs a folder it
# may write to).
fetch() { # fetch PACKAGE -> prints the folder it is unpacked in
  local dir=$CACHE/pkg/$1
  if [ ! -d "$dir/x" ]; then
    local tmp
    tmp=$(mktemp -d "$CACHE/dl.XXXXXX")
    chmod 755 "$tmp"
    (cd "$tmp" && apt-get download "$1" >/dev/null 2>&1) || { rm -rf "$tmp"; log "apt-get download $1 failed"; exit 1; }
    dpkg-deb -x "$tmp"/*.deb "$tmp/x"
    mkdir -p "$(dirname "$dir")"
    rm -rf "$dir"
    mv "$tmp" "$dir"
  fi
  echo "$dir/x"
}
kernel_pkg=$(kernel_package linux-image-cloud-arm64:arm64 "$CACHE/pkg")
kernel=$(ls "$(fetch "$kernel_pkg")"/boot/vmlinuz-*)
busybox=$(fetch busybox-static:arm64)/bin/busybox

# The binary's shared libraries, found by their names (the host cannot run
# the arm64 loader, so ldd is no help): the multiarch folders, then the
# cross toolchain's.
LIBDIRS=(/lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/aarch64-linux-gnu/lib)
declare -A seen=()
libraries() {
  local name d
  for name in $(aarch64-linux-gnu-readelf -d "$1" | awk '/NEEDED/ { gsub(/[][]/, "", $5); print $5 }'); do
    [ -z "${seen[$name]:-}" ] || continue
    seen[$name]=1
    for d in "${LIBDIRS[@]}"; do
      if [ -e "$d/$name" ]; then
        echo "$d/$name"
        libraries "$d/$name"
        continue 2
      fi
    done
    log "library $name of $1 not found"
    exit 1
  done
}

stage=$(mktemp -d "$CACHE/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,proc,sys,dev,tmp,lib/aarch64-linux-gnu,usr/local/bin,golden}
install -m 0755 "$busybox" "$stage/bin/busybox"
install -m 0755 "$BIN" "$stage/usr/local/bin/talomer"
for lib in $(libraries "$BIN"); do cp -L "$lib" "$stage/lib/aarch64-linux-gnu/"; done
cp -L /lib/aarch64-linux-gnu/ld-linux-aarch64.so.1 "$stage/lib/aarch64-linux-gnu/"
ln -s aarch64-linux-gnu/ld-linux-aarch64.so.1 "$stage/lib/ld-linux-aarch64.so.1"
cp "$ROOT"/tests/golden/* "$stage/golden/"
cat >"$stage/init" <<'EOF'
#!/bin/busybox sh
B=/bin/busybox
$B mount -t proc proc /proc
$B mount -t sysfs sys /sys
$B mount -t devtmpfs dev /dev
$B ip link set lo up
check() { # check NAME CONDITION-TEXT RESULT
  if [ "$3" = 0 ]; then $B echo "ARM64 PASS $1: $2"; else $B echo "ARM64 FAIL $1: $2"; fi
}
cd /tmp
/usr/local/bin/talomer >/tmp/out 2>/tmp/err &
pid=$!
n=$($B nproc)
for _ in $($B seq 1 100); do
  $B wget -q -O /tmp/page http://127.0.0.1:8080/ 2>/dev/null && break
  $B sleep 0.2
done
seccomp=$($B awk '/^Seccomp:/ { print $2 }' /proc/$pid/status)
threads=$($B ls /proc/$pid/task | $B wc -l)
check filter "Seccomp: $seccomp" "$([ "$seccomp" = 2 ]; echo $?)"
check workers "$threads threads on $n processors" "$([ "$threads" = $((n + 2)) ]; echo $?)"
$B cmp -s /tmp/page /golden/landing_page.html; check page "GET / is the golden page" $?
$B wget -q -O /tmp/json --post-data 'municipio=Cali' http://127.0.0.1:8080/formular 2>/dev/null
$B cmp -s /tmp/json /golden/impact_analysis.json; check record "POST /formular is the golden record" $?
status=$(printf 'GET /nada HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' |
  $B nc 127.0.0.1 8080 | $B head -1 | $B tr -d '\r')
check not-found "$status" "$([ "$status" = 'HTTP/1.1 404 Not Found' ]; echo $?)"
# A burst of clients that each leave part of a head, then go: each holds an
# input buffer of its own until it leaves, and when they have left, the
# worker's heap shrinks, which makes glibc read the overcommit setting once
# in the process's life (a call the filter answers rather than refuses).
for _ in $($B seq 1 400); do
  (printf 'GET / HTTP/1.1\r\nHost: x'; $B sleep 3) | $B nc 127.0.0.1 8080 >/dev/null 2>&1 &
done
$B sleep 6
rss=$($B awk '/^RssAnon:/ { print $2 }' /proc/$pid/status)
$B wget -q -O /tmp/again http://127.0.0.1:8080/ 2>/dev/null
$B cmp -s /tmp/again /golden/landing_page.html
check after-burst "still serving after a burst of 400 partial heads (RssAnon $rss kB)" $?
$B kill -TERM $pid
wait $pid
code=$?
check sigterm "status $code, stderr [$($B cat /tmp/err)]" "$([ $code = 0 ] && [ ! -s /tmp/err ]; echo $?)"
$B echo "ARM64 END"
$B poweroff -f
EOF
chmod 0755 "$stage/init"
initrd=$CACHE/initramfs.cpio
(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0 >"$initrd")

failed=0
for n in "${PROCESSORS[@]}"; do
  out=$CACHE/console-$n.log
  start=$(date +%s.%N)
  # gic-version=3: the virt machine's default interrupt controller takes at
  # most 8 processors.
  timeout $((120 + 10 * n)) qemu-system-aarch64 -M virt,gic-version=3 -cpu max,pauth-impdef=on \
    -smp "$n" -m 2048 -accel tcg,thread=multi -nographic -no-reboot -kernel "$kernel" \
    -initrd "$initrd" -append "console=ttyAMA0 quiet panic=-1 rdinit=/init" >"$out" 2>&1 || true
  took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  grep -a '^ARM64 \(PASS\|FAIL\)' "$out" | sed "s/^ARM64/  [$n cpus]/" || true
  if ! grep -aq '^ARM64 END' "$out" || grep -aq '^ARM64 FAIL' "$out" ||
    [ "$(grep -ac '^ARM64 PASS' "$out")" -ne 7 ]; then
    echo "== arm64, $n processors: FAIL in $took s (console: $out)"
    tail -20 "$out"
    failed=1
  else
    echo "== arm64, $n processors: PASS in $took s"
  fi
done
exit $failed
