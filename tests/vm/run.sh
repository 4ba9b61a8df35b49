#!/usr/bin/env bash
# Runs talomer on a real Debian kernel: one qemu VM per row of
# tests/vm/rows.txt (processors, memory, kernel command line, scenario), each
# booting the cached kernel and initramfs (tests/vm/image.sh) under software
# emulation. The guest writes its results to its second serial port (on
# arm64, a virtio console), which is a file here; its console goes to another
# file, shown when a row fails.
#
# Usage: tests/vm/run.sh [--arch amd64|arm64] [--e2e PROGRAM] [--only ROW[,ROW...]]...
#                        [--list] BINARY
#   --arch arm64   the arm64 binary on Debian's arm64 cloud kernel under
#                  qemu-system-aarch64, with the rows of rows-arm64.txt
#   --e2e PROGRAM  the end-to-end suite built for the same architecture, for
#                  the rows of the e2e scenario
# Exits 1 if any check failed or a guest did not report its end (timed out,
# crashed), 2 on bad usage or missing tools (scripts/ensure-deps.sh vm [arm64]).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
CACHE=${VM_CACHE:-$ROOT/build/vm}
# Linux's own messages stay off the console; panic=-1 turns a panic into a
# reboot, which -no-reboot turns into qemu's exit. cgroup_no_v1=all leaves
# cgroup v2 as the only hierarchy, as on a current Kubernetes node.
# The rest is for speed under emulation, where the checks are functional:
# the emulated TSCs look unsynchronised, and without tsc=reliable every clock
# read would go to an emulated HPET; a preset delay-loop figure (the host's
# clock rate at the kernel's 250 Hz) spares each processor its calibration,
# which takes seconds per processor; and no speculation mitigations.
lpj=$(awk -F: '/^cpu MHz/ { printf "%d", $2 * 1000000 / 250; exit }' /proc/cpuinfo 2>/dev/null)
BASE_CMDLINE="console=ttyS0 quiet panic=-1 cgroup_no_v1=all tsc=reliable lpj=${lpj:-10000000}"
BASE_CMDLINE+=" mitigations=off"

only=()
list=0
ARCH=amd64
E2E=
while [ $# -gt 0 ]; do
  case $1 in
    --arch) [ $# -ge 2 ] || { echo "--arch needs amd64 or arm64" >&2; exit 2; }
      ARCH=$2; shift 2 ;;
    --e2e) if [ $# -lt 2 ] || [ ! -x "$2" ]; then echo "--e2e needs a test program" >&2; exit 2; fi
      E2E=$(realpath "$2"); shift 2 ;;
    --only) [ $# -ge 2 ] || { echo "--only needs a row name" >&2; exit 2; }
      IFS=, read -r -a names <<<"$2"; only+=("${names[@]}"); shift 2 ;;
    --list) list=1; shift ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
case $ARCH in
  amd64)
    ROWS_FILE=${VM_ROWS:-$HERE/rows.txt}
    # /dev/kvm is present on some hosts without working: emulation
    # everywhere, which the timings must be read with.
    QEMU=(qemu-system-x86_64 -accel tcg -cpu max)
    RESULTS_PORT=(-serial "file:@RESULTS@") ;;
  arm64)
    ROWS_FILE=${VM_ROWS:-$HERE/rows-arm64.txt}
    # gic-version=3: the virt machine's default interrupt controller takes
    # at most 8 processors. Its one serial port is the console; the results
    # go to a virtio console (/dev/hvc0 in the guest, named to its init).
    # shellcheck disable=SC2054  # qemu's own comma-separated options
    QEMU=(qemu-system-aarch64 -M virt,gic-version=3 -cpu max,pauth-impdef=on
          -accel tcg,thread=multi)
    # shellcheck disable=SC2054
    RESULTS_PORT=(-device virtio-serial-device -chardev "file,id=results,path=@RESULTS@"
                  -device virtconsole,chardev=results)
    BASE_CMDLINE="console=ttyAMA0 quiet panic=-1 cgroup_no_v1=all mitigations=off"
    BASE_CMDLINE+=" VM_RESULTS=/dev/hvc0" ;;
  *) echo "--arch: amd64 or arm64, not '$ARCH'" >&2; exit 2 ;;
esac
# One folder per row: results, console.log, qemu.log.
RUNS=${VM_RUNS:-$CACHE/runs}
[ "$ARCH" = amd64 ] || RUNS=${VM_RUNS:-$CACHE/runs-$ARCH}

# The table, without comments and blank lines: name vcpus mib timeout kernel scenario args...
mapfile -t ROWS < <(grep -v '^[[:space:]]*\(#\|$\)' "$ROWS_FILE")
if [ "$list" = 1 ]; then
  printf '%s\n' "${ROWS[@]}"
  exit 0
fi
if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 [--only ROW[,ROW...]] [--list] BINARY" >&2
  exit 2
fi
BIN=$(realpath "$1")

selected=()
for row in "${ROWS[@]}"; do
  read -r name _ <<<"$row"
  if [ ${#only[@]} -eq 0 ] || printf '%s\n' "${only[@]}" | grep -qxF "$name"; then
    selected+=("$row")
  fi
done
for want in "${only[@]}"; do
  printf '%s\n' "${ROWS[@]}" | awk '{ print $1 }' | grep -qxF "$want" ||
    { echo "no row named '$want' in $ROWS_FILE" >&2; exit 2; }
done

missing=()
if [ "$ARCH" = amd64 ]; then
  # The guest's tools are this machine's own.
  tools=(/bin/busybox /usr/sbin/nginx curl tc ip ss)
  [ -z "$E2E" ] || tools+=(prlimit taskset sqlite3)
else
  # They come from an arm64 tree that debootstrap unpacks (tests/vm/image.sh).
  tools=(debootstrap readelf)
fi
for tool in "${QEMU[0]}" cpio /usr/bin/python3 apt-get dpkg-deb "${tools[@]}"; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "vm: missing ${missing[*]}; run scripts/ensure-deps.sh vm${ARCH/#amd64/}" >&2
  exit 2
fi

t_all=$(date +%s.%N)
image=$(VM_ARCH=$ARCH VM_E2E=$E2E "$HERE/image.sh" "$BIN")
KERNEL=$(awk '$1 == "kernel" { print $2 }' <<<"$image")
INITRD=$(awk '$1 == "initrd" { print $2 }' <<<"$image")
t_image=$(awk -v a="$t_all" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

summary=()
failed_rows=0
for row in "${selected[@]}"; do
  read -r name vcpus mib timeout kernel scenario args <<<"$row"
  dir=$RUNS/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  cmdline=$BASE_CMDLINE
  [ "$kernel" = - ] || cmdline+=" ${kernel//,/ }"
  cmdline+=" -- $scenario${args:+ $args}"
  echo "== $name: $vcpus vCPUs, $mib MiB, scenario $scenario${args:+ $args} (limit $timeout s)"
  t0=$(date +%s.%N)
  # A guest that has not reached its init within this has hung while the
  # kernel booted (nothing on either port; seen in about one boot of ten
  # with many processors under emulation). That says nothing about talomer:
  # the VM is stopped and booted once more, and the output says so.
  boot_limit=$((60 + 2 * vcpus))
  for attempt in 1 2; do
    rc=0
    : >"$dir/console.log"
    : >"$dir/results.txt"
    t_boot=$(date +%s)
    timeout --kill-after=10 "$timeout" "${QEMU[@]}" \
      -smp "$vcpus" -m "$mib" -nodefaults -no-reboot -display none \
      -kernel "$KERNEL" -initrd "$INITRD" -append "$cmdline" \
      -serial "file:$dir/console.log" "${RESULTS_PORT[@]//@RESULTS@/$dir/results.txt}" \
      >"$dir/qemu.log" 2>&1 &
    qemu_pid=$!
    hung=0
    while kill -0 "$qemu_pid" 2>/dev/null; do
      if [ -s "$dir/results.txt" ] || grep -q 'vm:' "$dir/console.log"; then break; fi
      if [ $(($(date +%s) - t_boot)) -ge "$boot_limit" ]; then
        hung=1
        kill "$qemu_pid" 2>/dev/null || true
        break
      fi
      sleep 0.5
    done
    wait "$qemu_pid" || rc=$?
    if [ "$hung" = 1 ] && [ "$attempt" = 1 ]; then
      echo "   the guest did not reach its init within $boot_limit s: booting it once more"
      continue
    fi
    # A guest whose own kernel reported its processors stalled, and that then
    # ran out of time without a failed check, was starved by the emulator
    # (seen once with 12 processors emulated on two cores: RCU stalls, then
    # every task blocked): that says nothing about talomer either. A FAIL
    # line, or a stall report beside one, still fails the row.
    if [ "$attempt" = 1 ] && { [ "$rc" = 124 ] || [ "$rc" = 137 ]; } &&
      ! grep -q '^END ' "$dir/results.txt" && ! grep -q '^FAIL ' "$dir/results.txt" &&
      grep -q 'rcu: INFO: .* detected stalls' "$dir/console.log"; then
      echo "   the guest's kernel reported its processors stalled, then the row ran out of" \
        "time: booting it once more"
      cp "$dir/console.log" "$dir/console-stalled.log"
      continue
    fi
    break
  done
  secs=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  tr -d '\r' <"$dir/results.txt" >"$dir/results" 2>/dev/null || : >"$dir/results"
  sed 's/^/   /' <(grep -E '^(PASS|FAIL|INFO|TIME) ' "$dir/results")
  passed=$(grep -c '^PASS ' "$dir/results" || true)
  fails=$(grep -c '^FAIL ' "$dir/results" || true)
  why=
  if ! grep -q '^END ' "$dir/results"; then
    if [ "$hung" = 1 ]; then
      why="the guest did not reach its init within $boot_limit s, twice"
    elif [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
      why="no END from the guest: timed out after $timeout s"
    else
      why="no END from the guest: qemu exited with status $rc"
    fi
    echo "   FAIL $name: $why"
  elif [ "$rc" != 0 ]; then
    why="qemu exited with status $rc"
    echo "   FAIL $name: $why"
  fi
  if [ "$fails" = 0 ] && [ -z "$why" ]; then
    result=PASS
  else
    result=FAIL
    failed_rows=$((failed_rows + 1))
    [ -n "$why" ] || why=$(grep -m1 '^FAIL ' "$dir/results" | cut -c6-)
    echo "   -- last console lines ($dir/console.log):"
    tail -n 15 "$dir/console.log" 2>/dev/null | tr -d '\r' | sed 's/^/   | /'
  fi
  echo "   => $result: $passed passed, $fails failed, $secs s"
  summary+=("$(printf '%-16s %5s %6s  %-5s %4s/%-4s %7s  %s' "$name" "$vcpus" "$mib" "$result" \
    "$passed" "$((passed + fails))" "$secs" "${why:0:160}")")
done

total=$(awk -v a="$t_all" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
echo
printf '%-16s %5s %6s  %-5s %9s %7s  %s\n' row vcpus MiB result passed seconds "first failure"
printf '%s\n' "${summary[@]}"
echo "image $t_image s, total $total s; logs under $RUNS/"
[ "$failed_rows" = 0 ]
