#!/usr/bin/env bash
# Checks the deployment files offline, with Debian's tools, without a container engine,
# a systemd instance or a Kubernetes cluster:
#   1. the image's build stage, replayed: only the files that the Containerfile copies,
#      configured and built with its own build command, for this machine's architecture
#      and, with the cross toolchain, for arm64 (skipped with --binary PATH);
#   2. talomer.service with systemd-analyze verify and its offline security report;
#   3. kubernetes.yaml parsed with PyYAML and checked for the keys production relies on,
#      and for nothing that keeps the pods to one architecture;
#   4. the Containerfile linted (dockerfile-utils from npm, when reachable) and checked
#      for its structure (a bookworm build stage on the build platform, native or cross
#      by the target architecture, a FROM scratch runtime stage that runs nothing);
#   5. the runtime stage's file tree, laid out by deploy/rootfs.sh for the binary: exactly
#      the libraries that the tree's own loader resolves, the loader, passwd and group
#      (and, after a replay, the arm64 binary's tree: its loader and libraries are arm64's);
#   6. the binary run from that tree the way the image runs it: chrooted, unprivileged,
#      on a read-only root with an empty vault volume as working directory, answering an
#      HTTP probe, stopping with status 0 on SIGTERM;
#   7. the files against each other (port, vault directory, user, stop grace, image name,
#      and the preStop and probe timings that deploy/rolling-update.sh exercises);
#   8. the image index that the Deployment names, when podman's local storage holds it
#      (deploy/image.sh builds it; CI runs this after deploy/image-test.sh): exactly
#      linux/amd64 and linux/arm64, each entry an image of its platform.
# The images themselves are built and run by deploy/image-test.sh (podman). What no tool
# here can show: that systemd applies the sandbox on a live system, and that a cluster
# admits the objects.
#
# Usage: deploy/validate.sh [--binary path/to/talomer]
# Prints one line per check and closes with "N passed, N failed"; exits 1 on any failure.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPLOY=$ROOT/deploy
UNIT=$DEPLOY/talomer.service
CONTAINERFILE=$DEPLOY/Containerfile
KUBE=$DEPLOY/kubernetes.yaml
PY=/usr/bin/python3 # Debian's interpreter, where Debian's python3-yaml is installed
BIN=
while [ $# -gt 0 ]; do
  case $1 in
    --binary) BIN=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--binary path/to/talomer]" >&2; exit 2 ;;
  esac
done

WORK=$(mktemp -d /tmp/talomer-validate.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# shellcheck source=deploy/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
# shellcheck source=deploy/podman.sh
. "$DEPLOY/podman.sh"
section() { echo; echo "== $1"; }

need_pkg() { # need_pkg COMMAND-TEST PACKAGE: installs a Debian package when run as root
  if ! eval "$1" >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    echo "installing $2"
    (apt-get install -y -qq --no-install-recommends "$2" >/dev/null 2>&1 ||
      { apt-get update -qq && apt-get install -y -qq --no-install-recommends "$2"; }) >/dev/null
  fi
}
need_pkg "command -v systemd-analyze" systemd
need_pkg "$PY -c 'import yaml'" python3-yaml

instr() { grep -E "^$1( |$)" "$CONTAINERFILE" || true; }
build_stage=$(sed -n '/^FROM .* AS build$/,/^FROM scratch$/p' "$CONTAINERFILE")
runtime=$(sed -n '/^FROM scratch$/,$p' "$CONTAINERFILE")
# The ELF machine of each architecture's binaries, as readelf names it.
declare -A ELF_MACHINE=([amd64]='Advanced Micro Devices X86-64' [arm64]=AArch64)
HOST_ARCH=$(dpkg --print-architecture)
FOREIGN_BIN=

section "1. image build stage, replayed (only the files it copies, its own build command)"
# The build stage's RUN that configures and builds, its continuation lines joined.
build_run=$(awk '
  !cont && !/^RUN / { next }
  { cont = /\\$/; line = $0; if (cont) sub(/\\$/, "", line); run = run line }
  !cont { if (run ~ /cmake --preset/) print substr(run, 5); run = "" }' <<<"$build_stage")
replay_copy() { # replay_copy DIR: the build stage's COPY instructions, DIR standing for its WORKDIR
  local line dest src
  local -a args
  while read -r line; do
    read -r -a args <<<"${line#COPY }"
    dest=${args[-1]}
    unset 'args[-1]'
    for src in "${args[@]}"; do
      if [ -d "$ROOT/$src" ]; then
        mkdir -p "$1/$dest" && cp -rT "$ROOT/$src" "$1/$dest"
      elif [[ $dest == */ ]]; then
        mkdir -p "$1/$dest" && cp "$ROOT/$src" "$1/$dest"
      else
        mkdir -p "$(dirname "$1/$dest")" && cp "$ROOT/$src" "$1/$dest"
      fi
    done
  done < <(grep -E '^COPY [^-]' <<<"$build_stage")
}
if [ -n "$BIN" ]; then
  echo "  (skipped: --binary $BIN given)"
elif [ "$(grep -c . <<<"$build_run")" -ne 1 ]; then
  fail "the build stage has one RUN that configures with a CMake preset" "found: $build_run"
else
  echo "    $build_run"
  for arch in amd64 arm64; do
    if [ "$arch" != "$HOST_ARCH" ] && [ "$HOST_ARCH/$arch" != amd64/arm64 ]; then
      echo "  (linux/$arch skipped: the build stage has no cross build for it on $HOST_ARCH)"
      continue
    elif [ "$arch" != "$HOST_ARCH" ] && ! { command -v aarch64-linux-gnu-g++ &&
      PKG_CONFIG_LIBDIR=/usr/lib/aarch64-linux-gnu/pkgconfig pkg-config --exists sqlite3 libseccomp; } >/dev/null 2>&1; then
      echo "  (linux/$arch skipped: no arm64 cross toolchain and libraries: scripts/ensure-deps.sh arm64)"
      continue
    fi
    dir=$WORK/build-$arch
    replay_copy "$dir"
    if (cd "$dir" && BUILDARCH=$HOST_ARCH TARGETARCH=$arch nice sh -c "$build_run") >"$WORK/build-$arch.log" 2>&1; then
      pass "linux/$arch: the build command builds talomer from the copied files alone"
      # shellcheck disable=SC2016 # expanded by the inner bash
      check "linux/$arch: build/talomer is a stripped ELF file for ${ELF_MACHINE[$arch]}" \
        bash -c 'readelf -h "$1" | grep -qx "  Machine: *$2" && ! readelf -S "$1" | grep -q "\.symtab"' _ \
        "$dir/build/talomer" "${ELF_MACHINE[$arch]}"
      if [ "$arch" = "$HOST_ARCH" ]; then BIN=$dir/build/talomer; else FOREIGN_BIN=$dir/build/talomer; fi
    else
      fail "linux/$arch: the build command builds talomer from the copied files alone" \
        "$(tail -n 15 "$WORK/build-$arch.log" | tr '\n' ' ')"
    fi
  done
fi

section "2. systemd unit ($UNIT)"
# The unit names /usr/local/bin/talomer, which need not exist here; a copy points at the
# binary under test so that verify can also check that the command is executable.
mkdir -p "$WORK/unit"
exec_path=${BIN:-/usr/bin/true}
sed "s|^ExecStart=/usr/local/bin/talomer\$|ExecStart=$exec_path|" "$UNIT" >"$WORK/unit/talomer.service"
if grep -qx "ExecStart=$exec_path" "$WORK/unit/talomer.service"; then
  pass "ExecStart=/usr/local/bin/talomer (copy pointed at $exec_path)"
else
  fail "ExecStart=/usr/local/bin/talomer" "$(grep '^ExecStart' "$UNIT")"
fi
verify_out=$(cd "$WORK/unit" && systemd-analyze verify --man=no ./talomer.service 2>&1) && rc=0 || rc=$?
echo "  systemd-analyze verify: exit $rc${verify_out:+, said:}"
[ -n "$verify_out" ] && awk '{ print "    " $0 }' <<<"$verify_out"
if [ "$rc" -eq 0 ] && [ -z "$verify_out" ]; then
  pass "systemd-analyze verify reports nothing"
else
  fail "systemd-analyze verify reports nothing"
fi
security=$(cd "$WORK/unit" && { systemd-analyze security --offline=yes --no-pager ./talomer.service 2>&1 || true; })
exposure=$(grep -o 'Overall exposure level for talomer.service: .*' <<<"$security" || true)
echo "  systemd-analyze security --offline: ${exposure:-no overall level reported}"
score=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$exposure")
if [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
  pass "offline security exposure at most 2.0 (is $score)"
else
  fail "offline security exposure at most 2.0" "${exposure:-none}"
  grep -E '^✗' <<<"$security" | head -20 | sed 's/^/    /' || true
fi
for directive in Type=simple StateDirectory=talomer 'WorkingDirectory=%S/talomer' \
  KillSignal=SIGTERM Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict \
  'RestrictAddressFamilies=AF_INET AF_UNIX' MemoryDenyWriteExecute=yes; do
  check "unit sets $directive" grep -qx "$directive" "$UNIT"
done
# The service installs its own system-call filter through prctl(): the unit's filter must
# keep that call (it refuses seccomp() itself, which the service then does without).
syscall_set() { # the calls of a systemd set, its nested sets expanded
  local name
  # The first line names the set itself; its members follow, indented.
  for name in $(systemd-analyze syscall-filter "$1" 2>/dev/null | sed -n 's/^ \{2,\}\([@a-z0-9_]*\)$/\1/p'); do
    case $name in @*) syscall_set "$name" ;; *) echo "$name" ;; esac
  done
}
allowed_calls=$(syscall_set @system-service | sort -u)
# shellcheck disable=SC2016 # expanded by the inner bash
check "the unit's filter lets the service install its own (prctl in @system-service)" \
  bash -c 'grep -qx "SystemCallFilter=@system-service" "$1" && grep -qx prctl <<<"$2" &&
    ! grep -E "^SystemCallFilter=~" "$1" | grep -qw prctl' _ "$UNIT" "$allowed_calls"
stop_s=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$UNIT")
check "TimeoutStopSec ($stop_s s) is above the 30 s grace of a graceful stop" \
  test "${stop_s:-0}" -gt 30

section "3. Kubernetes objects ($KUBE)"
"$PY" - "$KUBE" "$WORK/kube.counts" <<'EOF' || true
import sys, yaml

ok = bad = 0
def check(name, cond, why=""):
    global ok, bad
    if cond:
        ok += 1; print(f"  ok   {name}")
    else:
        bad += 1; print(f"  FAIL {name}" + (f" -- {why}" if why else ""))

def get(node, path, default=None):
    for key in path.split("."):
        if isinstance(node, list):
            node = node[int(key)] if key.isdigit() and int(key) < len(node) else None
        elif isinstance(node, dict):
            node = node.get(key)
        else:
            node = None
        if node is None:
            return default
    return node

try:
    docs = [d for d in yaml.safe_load_all(open(sys.argv[1], encoding="utf-8")) if d]
    check(f"YAML parses ({len(docs)} documents)", True)
except yaml.YAMLError as e:
    check("YAML parses", False, str(e)); docs = []
kinds = {(d.get("apiVersion"), d.get("kind")): d for d in docs}
dep = kinds.get(("apps/v1", "Deployment"), {})
svc = kinds.get(("v1", "Service"), {})
hpa = kinds.get(("autoscaling/v2", "HorizontalPodAutoscaler"), {})
check("a Deployment (apps/v1), a Service (v1), a HorizontalPodAutoscaler (autoscaling/v2)",
      dep and svc and hpa, f"found {sorted(k for k in kinds if all(k))}")
for d in docs:
    check(f"{d.get('kind')}: has apiVersion, kind and metadata.name",
          all(d.get(k) for k in ("apiVersion", "kind")) and get(d, "metadata.name"))

pod = get(dep, "spec.template.spec", {})
ctr = get(pod, "containers.0", {})
labels = get(dep, "spec.template.metadata.labels", {})
check("Deployment: 3 replicas", get(dep, "spec.replicas") == 3, get(dep, "spec.replicas"))
check("Deployment: selector matches the pod labels",
      get(dep, "spec.selector.matchLabels") and
      all(labels.get(k) == v for k, v in get(dep, "spec.selector.matchLabels").items()))
check("Deployment: terminationGracePeriodSeconds 45", pod.get("terminationGracePeriodSeconds") == 45)
# The timings deploy/rolling-update.sh --full runs a rolling update with, losing nothing.
# A graceful stop takes at most 30 s plus a 300 ms pause; the grace period also covers
# the preStop pause, which must stay short (it delays every roll) but not be dropped:
# the listener closes at SIGTERM, before a cluster's endpoint removal has reached every
# node.
grace = pod.get("terminationGracePeriodSeconds", 0)
prestop = get(ctr, "lifecycle.preStop.sleep.seconds")
check("container: a preStop sleep of 1 to 10 s", isinstance(prestop, int) and 1 <= prestop <= 10, prestop)
check("Deployment: grace period covers the preStop sleep, a 30 s graceful stop and a 5 s margin",
      isinstance(prestop, int) and grace >= prestop + 30 + 1 + 5, f"grace {grace}, preStop {prestop}")
ready = get(ctr, "readinessProbe", {})
check("container: readiness probe every 5 s at most, its timeout below its period",
      ready.get("periodSeconds", 10) <= 5 and ready.get("timeoutSeconds", 1) < ready.get("periodSeconds", 10), ready)
live = get(ctr, "livenessProbe", {})
check("container: liveness probe timeout below its period, restarts only after 3 misses or more",
      live.get("timeoutSeconds", 1) < live.get("periodSeconds", 10) and live.get("failureThreshold", 3) >= 3, live)
for probe in ("readinessProbe", "livenessProbe"):
    check(f"container: {probe} is httpGet / on port 8080",
          get(ctr, f"{probe}.httpGet.path") == "/" and get(ctr, f"{probe}.httpGet.port") in (8080, "http"),
          get(ctr, probe))
check("container: port 8080", any(p.get("containerPort") == 8080 for p in ctr.get("ports", [])))
for kind in ("requests", "limits"):
    res = get(ctr, f"resources.{kind}", {})
    check(f"container: resources.{kind} for cpu and memory", "cpu" in res and "memory" in res, res)
check("pod: runs as non-root (uid 10001)",
      get(pod, "securityContext.runAsNonRoot") is True and get(pod, "securityContext.runAsUser") == 10001)
check("container: readOnlyRootFilesystem, no privilege escalation, all capabilities dropped",
      get(ctr, "securityContext.readOnlyRootFilesystem") is True
      and get(ctr, "securityContext.allowPrivilegeEscalation") is False
      and get(ctr, "securityContext.capabilities.drop") == ["ALL"])
mounts = {m["mountPath"]: m for m in ctr.get("volumeMounts", [])}
vols = {v["name"]: v for v in pod.get("volumes", [])}
vault = mounts.get("/var/lib/talomer")
check("container: a writable volume at the vault directory /var/lib/talomer (the working dir)",
      vault and not vault.get("readOnly") and vault["name"] in vols
      and ctr.get("workingDir") == "/var/lib/talomer", vault)
check("Service: port 80 to container port 8080, selecting the pods",
      any(p.get("port") == 80 and p.get("targetPort") in (8080, "http") for p in get(svc, "spec.ports", []))
      and all(labels.get(k) == v for k, v in get(svc, "spec.selector", {}).items()))
# The image is an index of amd64 and arm64 images: every node pulls the one of its own
# architecture, so nothing may keep the pods to one of the two (nor send them to a third).
ARCH_KEYS = ("kubernetes.io/arch", "beta.kubernetes.io/arch")
BOTH = {"amd64", "arm64"}
pinned = [f"nodeSelector {k}: {v}" for k, v in (pod.get("nodeSelector") or {}).items() if k in ARCH_KEYS]
node_aff = get(pod, "affinity.nodeAffinity", {})
terms = get(node_aff, "requiredDuringSchedulingIgnoredDuringExecution.nodeSelectorTerms", []) + \
    [p.get("preference", {}) for p in node_aff.get("preferredDuringSchedulingIgnoredDuringExecution", [])]
for term in terms:
    for expr in (term.get("matchExpressions") or []) + (term.get("matchFields") or []):
        if expr.get("key") not in ARCH_KEYS:
            continue
        values = set(expr.get("values") or [])
        if not ((expr.get("operator") == "In" and values == BOTH) or
                (expr.get("operator") == "NotIn" and not values & BOTH)):
            pinned.append(f"nodeAffinity {expr.get('key')} {expr.get('operator')} {sorted(values)}")
check("pod: no nodeSelector or node affinity on the architecture other than amd64 and arm64 both",
      not pinned, "; ".join(pinned))
metric = get(hpa, "spec.metrics.0", {})
check("HPA: scales the Deployment on CPU utilization, from 3 replicas",
      get(hpa, "spec.scaleTargetRef.name") == get(dep, "metadata.name")
      and get(hpa, "spec.scaleTargetRef.kind") == "Deployment"
      and get(metric, "resource.name") == "cpu"
      and get(metric, "resource.target.type") == "Utilization"
      and get(hpa, "spec.minReplicas") == 3 and get(hpa, "spec.maxReplicas", 0) > 3)
with open(sys.argv[2], "w") as f:
    f.write(f"{ok} {bad}\n")
EOF
if [ -f "$WORK/kube.counts" ]; then
  read -r k_ok k_bad <"$WORK/kube.counts"
  passed=$((passed + k_ok))
  failed=$((failed + k_bad))
else
  fail "Kubernetes checks ran" "the Python checker did not finish"
fi

section "4. Containerfile ($CONTAINERFILE)"
if command -v hadolint >/dev/null; then
  check "hadolint" hadolint "$CONTAINERFILE"
else
  echo "  (hadolint is not packaged for Debian: linting with dockerfile-utils from npm instead)"
fi
if lint=$(cd "$WORK" && timeout 180 npx --yes dockerfile-utils@0.16.3 lint "$CONTAINERFILE" 2>&1); then
  pass "dockerfile-utils lint reports nothing${lint:+ ($lint)}"
elif grep -qiE 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|network' <<<"$lint"; then
  echo "  (dockerfile-utils could not be fetched from npm: lint not run)"
else
  fail "dockerfile-utils lint" "$(tr '\n' ' ' <<<"$lint")"
fi
froms=$(instr FROM)
check "two stages: debian:bookworm AS build on the build platform, then scratch" \
  test "$froms" = $'FROM --platform=$BUILDPLATFORM debian:bookworm AS build\nFROM scratch'
# shellcheck disable=SC2016 # expanded by the inner bash
check "the build stage takes BUILDARCH and TARGETARCH from the builder" \
  bash -c 'grep -qx "ARG BUILDARCH" <<<"$1" && grep -qx "ARG TARGETARCH" <<<"$1"' _ "$build_stage"
# shellcheck disable=SC2016 # expanded by the inner bash
check "for arm64 on amd64 it installs Debian's cross toolchain and the arm64 libraries through multiarch" \
  bash -c 'grep -q "\"\$BUILDARCH/\$TARGETARCH\" = amd64/arm64" <<<"$1" && grep -q "dpkg --add-architecture arm64" <<<"$1" &&
    grep -q "crossbuild-essential-arm64 libsqlite3-dev:arm64 libseccomp-dev:arm64" <<<"$1"' _ "$build_stage"
# The presets the build command names, and the toolchain file of the cross one, exist and
# are among the files the stage copies.
presets=$(grep -o 'preset=[a-z0-9-]*' <<<"$build_run" | cut -d= -f2 | sort -u | tr '\n' ' ')
check "the build command uses the release and release-arm64 presets (${presets% })" test "$presets" = "release release-arm64 "
for preset in $presets; do
  check "CMakePresets.json has the configure and build presets $preset" "$PY" -c '
import json, sys
p = json.load(open(sys.argv[1]))
assert sys.argv[2] in {c["name"] for c in p["configurePresets"]}
assert sys.argv[2] in {b["configurePreset"] for b in p["buildPresets"] if b["name"] == sys.argv[2]}
' "$ROOT/CMakePresets.json" "$preset"
done
# shellcheck disable=SC2016 # Python, not shell
toolchain=$("$PY" -c '
import json, sys
p = {c["name"]: c for c in json.load(open(sys.argv[1]))["configurePresets"]}
print(p["release-arm64"]["toolchainFile"].replace("${sourceDir}/", ""))
' "$ROOT/CMakePresets.json" 2>&1 || true)
copies() { # copies PATH: a COPY of the build stage takes PATH, itself or in a folder it copies
  local line src
  local -a args
  while read -r line; do
    read -r -a args <<<"${line#COPY }"
    unset 'args[-1]'
    for src in "${args[@]}"; do
      src=${src%/}
      if [[ $1 == "$src" || $1 == "$src"/* ]]; then return 0; fi
    done
  done < <(grep -E '^COPY [^-]' <<<"$build_stage")
  echo "no COPY of the build stage takes $1"
  return 1
}
check "the stage copies the cross preset's toolchain file, $toolchain" copies "$toolchain"
# shellcheck disable=SC2016 # expanded by the inner bash
check "the build stage strips the binary into build/talomer and lays out the runtime tree with deploy/rootfs.sh" \
  bash -c 'grep -q "strip=aarch64-linux-gnu-strip" <<<"$1" && grep -q "\$strip -o build/talomer build/\$preset/talomer" <<<"$1" &&
    grep -qx "COPY deploy/rootfs.sh ./deploy/" <<<"$1" && grep -qx "RUN deploy/rootfs.sh build/talomer /rootfs" <<<"$1"' _ "$build_stage"
check "the runtime stage copies that tree and nothing else, and runs nothing (no emulator for the other architecture)" \
  test "$(grep -E '^(COPY|ADD|RUN)' <<<"$runtime")" = "COPY --from=build /rootfs/ /"
user=$(grep -E '^USER ' <<<"$runtime" | tail -1 | cut -d' ' -f2)
check "runtime runs as a non-root user ($user)" test -n "$user" -a "${user%%:*}" != 0 -a "${user%%:*}" != root
check "WORKDIR /var/lib/talomer" grep -qx 'WORKDIR /var/lib/talomer' <<<"$runtime"
check "VOLUME /var/lib/talomer" grep -qx 'VOLUME \["/var/lib/talomer"\]' <<<"$runtime"
check "EXPOSE 8080" grep -qE '^EXPOSE 8080(/tcp)?$' <<<"$runtime"
check "STOPSIGNAL SIGTERM" grep -qx 'STOPSIGNAL SIGTERM' <<<"$runtime"
check "ENTRYPOINT in exec form, the binary alone" grep -qx 'ENTRYPOINT \["/usr/local/bin/talomer"\]' <<<"$runtime"
while read -r -a sources; do
  for src in "${sources[@]}"; do
    check "COPY source $src exists in the repository" test -e "$ROOT/$src"
  done
done < <(sed -n 's/^COPY \([^-][^ ]*\( [^-][^ ]*\)*\) [^ ]*$/\1/p' "$CONTAINERFILE")

section "5. the runtime tree of the image, laid out by deploy/rootfs.sh for the binary"
TREE=$WORK/rootfs
if [ -n "$BIN" ] && [ -x "$BIN" ] && [ "$(id -u)" -eq 0 ]; then
  if out=$("$DEPLOY/rootfs.sh" "$BIN" "$TREE" 2>&1); then
    pass "deploy/rootfs.sh lays out the tree"
    files=$(cd "$TREE" && find . ! -type d | sed 's/^\.//' | sort)
    echo "    $(tr '\n' ' ' <<<"$files")"
    # The tree's own loader, run inside it, says what the binary would load there.
    resolved=$(unshare --root="$TREE" /lib64/ld-linux-x86-64.so.2 --list /usr/local/bin/talomer 2>&1 || true)
    # shellcheck disable=SC2016 # expanded by the inner bash
    check "inside the tree the loader resolves every library of the binary, SQLite's and libseccomp's too" \
      bash -c '! grep -q "not found" <<<"$1" && grep -q "libsqlite3\.so" <<<"$1" &&
        grep -q "libseccomp\.so" <<<"$1"' _ "$resolved"
    wanted=$({
      printf '%s\n' /etc/group /etc/passwd /usr/local/bin/talomer
      awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$resolved"
    } | sort -u)
    check "the tree holds exactly the binary, passwd, group, the loader and those libraries" \
      diff <(echo "$files") <(echo "$wanted")
    bytes=$(du -sb "$TREE" | cut -f1)
    check "the tree is at most 20 MB ($bytes bytes)" test "$bytes" -le 20000000
    check "the vault directory belongs to uid and gid 10001, mode 0700" \
      test "$(stat -c '%u:%g %a' "$TREE/var/lib/talomer")" = "10001:10001 700"
  else
    fail "deploy/rootfs.sh lays out the tree" "$(tr '\n' ' ' <<<"$out")"
  fi
else
  echo "  (skipped: needs a binary, and root for the vault's owner)"
fi
# The arm64 binary cannot run here; its tree is checked for what the arm64 loader will need.
if [ -n "$FOREIGN_BIN" ] && [ -d "$TREE" ] && [ "$(id -u)" -eq 0 ]; then
  FTREE=$WORK/rootfs-arm64
  if out=$("$DEPLOY/rootfs.sh" "$FOREIGN_BIN" "$FTREE" 2>&1); then
    pass "deploy/rootfs.sh lays out the arm64 binary's tree"
    ffiles=$(cd "$FTREE" && find . ! -type d | sed 's/^\.//' | sort)
    echo "    $(tr '\n' ' ' <<<"$ffiles")"
    interp=$(readelf -lW "$FOREIGN_BIN" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
    check "it holds the loader the binary names (${interp:-none}) at that path" grep -qx "${interp:-none}" <<<"$ffiles"
    other=$(for f in $ffiles; do
      case $f in /etc/passwd | /etc/group) ;; *) readelf -h "$FTREE$f" 2>/dev/null | grep -qx '  Machine: *AArch64' || echo "$f" ;; esac
    done)
    check "every file in it but passwd and group is an AArch64 ELF file" test -z "$other"
    # The libraries' names, the loaders left out (each architecture has its own).
    libnames() { grep -vE '^/etc/|^/usr/local/bin/|/ld-linux' <<<"$1" | sed 's|.*/||' | sort | paste -sd' ' -; }
    # shellcheck disable=SC2016 # expanded by the inner bash
    check "it has the native tree's libraries, arm64's own, in /lib/aarch64-linux-gnu ($(libnames "$ffiles"))" \
      bash -c 'test "$1" = "$2" && test "$(grep -c "^/lib/aarch64-linux-gnu/" <<<"$3")" -eq "$(wc -w <<<"$1")"' _ \
      "$(libnames "$ffiles")" "$(libnames "$files")" "$ffiles"
  else
    fail "deploy/rootfs.sh lays out the arm64 binary's tree" "$(tr '\n' ' ' <<<"$out")"
  fi
fi

section "6. the binary as the image runs it: from that tree, uid 10001, read-only, empty vault volume"
if [ -x "$TREE/usr/local/bin/talomer" ]; then
  mkdir -p "$WORK/out"
  # A private mount namespace: the tree, bound read-only, becomes the root; a fresh tmpfs
  # owned by the service user stands for the vault volume (a second tmpfs outside the
  # tree only catches the service's output).
  # shellcheck disable=SC2016 # expanded by the inner bash
  smoke=$(unshare --mount --net bash -c '
    set -eu
    ip link set lo up
    mount --make-rprivate /
    mount --bind "$1" "$1"
    mount -o remount,bind,ro "$1"
    mount -t tmpfs -o size=32m,mode=0700,uid=10001,gid=10001 vault "$1/var/lib/talomer"
    mount -t tmpfs -o size=1m out "$2"
    unshare --root="$1" --wd=/var/lib/talomer --setgid 10001 --setuid 10001 \
      /usr/local/bin/talomer >"$2/stdout" 2>"$2/stderr" &
    pid=$!
    for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break; sleep 0.1; done
    # The request a kubelet probe sends: HTTP/1.1 with Connection: close.
    code=$(curl -s -o /dev/null -w "%{http_code}" -m 5 -H "Connection: close" \
      -A "kube-probe/1.30" http://127.0.0.1:8080/ || true)
    ids=$(awk "/^[UG]id:/ { print \$2 }" /proc/$pid/status | tr "\n" :)
    filter=$(awk "/^(NoNewPrivs|Seccomp):/ { print \$2 }" /proc/$pid/status | tr "\n" :)
    written=$(touch "$1/usr/write-test" 2>&1 || true)
    kill -TERM $pid
    rc=0; wait $pid || rc=$?
    echo "probe=$code ids=$ids filter=$filter exit=$rc vault=$(ls "$1/var/lib/talomer" | tr "\n" " ")stderr=$(wc -c <"$2/stderr") root=${written##*: }"
  ' _ "$TREE" "$WORK/out" 2>&1 || true)
  echo "    $smoke"
  check "it starts as uid and gid 10001 and answers the probe with 200" grep -q 'probe=200 ids=10001:10001: ' <<<"$smoke"
  check "it serves with no_new_privs and its own seccomp filter" grep -q ' filter=1:2: ' <<<"$smoke"
  check "it prepared its vault in the volume" grep -q 'vault=baul_tesoros talomer.db ' <<<"$smoke"
  check "SIGTERM stops it with status 0, nothing on stderr" grep -q 'exit=0 .*stderr=0 ' <<<"$smoke"
  check "the root it ran on was read-only" grep -q 'root=Read-only file system$' <<<"$smoke"
else
  echo "  (skipped: no runtime tree)"
fi

section "7. the files agree with each other"
grace=$("$PY" -c 'import sys,yaml; print([d for d in yaml.safe_load_all(open(sys.argv[1])) if d and d["kind"]=="Deployment"][0]["spec"]["template"]["spec"]["terminationGracePeriodSeconds"])' "$KUBE" 2>/dev/null || echo 0)
check "stop grace: unit TimeoutStopSec ($stop_s) = pod terminationGracePeriodSeconds ($grace)" \
  test "${stop_s:-x}" = "$grace"
check "non-root uid: Containerfile USER ($user) = pod runAsUser" grep -q "runAsUser: ${user%%:*}\$" "$KUBE"
check "vault directory /var/lib/talomer: unit state dir, image WORKDIR, pod mount" \
  grep -q 'mountPath: /var/lib/talomer$' "$KUBE"
image=$("$PY" -c 'import sys,yaml; print([d for d in yaml.safe_load_all(open(sys.argv[1])) if d and d["kind"]=="Deployment"][0]["spec"]["template"]["spec"]["containers"][0]["image"])' "$KUBE" 2>/dev/null || echo none)
check "image name: the pod's image ($image) is the index deploy/image.sh builds" \
  grep -qx "TAG=$image" "$DEPLOY/image.sh"

section "8. the image index $image in podman's local storage"
# Read only: podman lists what deploy/image.sh built; nothing is pulled or built here.
if ! command -v podman >/dev/null; then
  echo "  (skipped: no podman here; deploy/image-test.sh checks the index it builds)"
else
  rc=0
  "${PODMAN[@]}" manifest exists "$image" >/dev/null 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] && ! "${PODMAN[@]}" image exists "$image"; then
    echo "  (skipped: podman's local storage holds no $image; deploy/image.sh builds it)"
  elif [ "$rc" -ne 0 ]; then
    fail "$image is an image index" "it is a single image: deploy/image.sh makes the index"
  else
    entries=$(index_entries "$image")
    echo "    $(tr '\n' ' ' <<<"$entries")"
    check "it holds exactly linux/amd64 and linux/arm64" \
      test "$(cut -d' ' -f1 <<<"$entries" | sort | tr '\n' ' ')" = "linux/amd64 linux/arm64 "
    repo=$image
    [[ ${image##*/} == *:* ]] && repo=${image%:*}
    while read -r platform digest; do
      [ -n "$digest" ] || continue
      got=$("${PODMAN[@]}" image inspect --format '{{.Os}}/{{.Architecture}}' "$repo@$digest" 2>&1 || true)
      check "its $platform entry is an image for $platform ($got)" test "$got" = "$platform"
    done <<<"$entries"
  fi
fi

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
