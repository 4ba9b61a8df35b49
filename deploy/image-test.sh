#!/usr/bin/env bash
# Builds the image index (deploy/image.sh) and checks it: both images' contents, and the
# one of this machine's architecture run for real, the way the pod runs it: in a private
# network namespace, read-only root, non-root, all capabilities dropped, the vault on a
# tmpfs volume. Checks:
#   - the index: exactly linux/amd64 and linux/arm64, each entry an image of that
#     platform of at most 20 MB, the tag resolving to this machine's image; pushed to an
#     OCI layout (what a registry receives), an OCI image index of those two images;
#   - each image's configuration: the user, working directory, volume, stop signal and
#     entry point;
#   - the image of this machine's architecture: its files are the binary, passwd and
#     group, the loader and exactly the libraries the loader resolves for the binary
#     inside the image;
#   - the image of the other architecture, read from the OCI layout's layers: its binary
#     is an ELF file of that architecture, its files are that binary, passwd and group,
#     the loader its PT_INTERP names and exactly the libraries its NEEDED entries reach
#     in that loader's default folders inside the image, all of that architecture; the
#     vault directory belongs to 10001; no shell. It is not run: this machine has no
#     emulator for it (qemu-user), and the build needs none. The same preset's binary
#     runs on Debian's arm64 kernel under qemu-system-aarch64 (make test-vm-arm64);
#   - the running container: the index's image for this machine, uid/gid 10001 without
#     capabilities, its own system-call filter, the root read-only, the vault prepared in
#     the volume, the banner its only output;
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
  # One at a time: given a name that does not exist, podman 4.3's rm -f quietly skips the
  # names after it too.
  for c in a b files; do "${PODMAN[@]}" rm -f -v -t 0 "$id-$c" >/dev/null 2>&1 || true; done
  ip netns delete "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The images of the index by architecture; the ELF machine each one's files must be of.
declare -A image_id=() elf_machine=([amd64]='Advanced Micro Devices X86-64' [arm64]=AArch64)
here=$("${PODMAN[@]}" info --format '{{.Host.Arch}}')
repo=$TAG
[[ ${TAG##*/} == *:* ]] && repo=${TAG%:*}

echo
echo "== the index $TAG"
# A single image under the tag (what an older deploy/image.sh made) lists no entries.
entries=$(index_entries "$TAG")
echo "    $(tr '\n' ' ' <<<"$entries")"
check "it holds exactly two images, linux/amd64 and linux/arm64" \
  test "$(cut -d' ' -f1 <<<"$entries" | sort | tr '\n' ' ')" = "linux/amd64 linux/arm64 "
while read -r platform digest; do
  [ -n "$digest" ] || continue
  arch=${platform#linux/}
  read -r img os_arch size < <("${PODMAN[@]}" image inspect --format '{{.Id}} {{.Os}}/{{.Architecture}} {{.Size}}' \
    "$repo@$digest" 2>/dev/null || echo "- none 0")
  image_id[$arch]=$img
  check "its $platform entry is an image for $os_arch of at most 20 MB ($size bytes)" \
    test "$os_arch" = "$platform" -a "$size" -gt 0 -a "$size" -le 20000000
done <<<"$entries"
check "on this $here machine, $TAG is the index's linux/$here image" \
  test "$("${PODMAN[@]}" image inspect --format '{{.Id}}' "$TAG")" = "${image_id[$here]:-none}"
# podman 4.3 keeps the list in its Docker form and writes the OCI form on push.
"${PODMAN[@]}" manifest push --all --format oci --quiet "$TAG" "oci:$WORK/oci:talomer" >/dev/null 2>"$WORK/push.err" || true
oci=$(/usr/bin/python3 -c '
import json, os, sys
lay = sys.argv[1]
blob = lambda d: json.load(open(os.path.join(lay, "blobs", *d.split(":"))))
top = json.load(open(os.path.join(lay, "index.json")))["manifests"][0]
index = blob(top["digest"])
print(top["mediaType"], index.get("mediaType"))
for m in index["manifests"]:
    p, man = m["platform"], blob(m["digest"])
    cfg = blob(man["config"]["digest"])
    print(p["os"] + "/" + p["architecture"], m["mediaType"], cfg["os"] + "/" + cfg["architecture"],
          " ".join(l["digest"] for l in man["layers"]))
' "$WORK/oci" 2>&1 || true)
echo "    pushed: $(head -1 <<<"$oci"); $(tail -n +2 <<<"$oci" | cut -d' ' -f1,3 | tr '\n' ' ')$(cat "$WORK/push.err")"
oci_index='application/vnd.oci.image.index.v1+json'
oci_image='application/vnd.oci.image.manifest.v1+json'
check "pushed with --format oci, it is an OCI image index of the two images, each config of its platform" \
  test "$(head -1 <<<"$oci")
$(tail -n +2 <<<"$oci" | cut -d' ' -f1-3 | sort)" = "$oci_index $oci_index
linux/amd64 $oci_image linux/amd64
linux/arm64 $oci_image linux/arm64"

# shellcheck disable=SC2016 # a Go template, not shell
config_format='user={{.Config.User}} wd={{.Config.WorkingDir}} vol={{range $k, $v := .Config.Volumes}}{{$k}} {{end}}stop={{.Config.StopSignal}} entry={{.Config.Entrypoint}} cmd={{.Config.Cmd}}'
for arch in amd64 arm64; do
  config=$("${PODMAN[@]}" image inspect --format "$config_format" "${image_id[$arch]:-none}" 2>&1 || true)
  echo "    linux/$arch: $config"
  check "linux/$arch runs /usr/local/bin/talomer alone as 10001:10001 in the volume /var/lib/talomer, stops with SIGTERM" \
    test "$config" = 'user=10001:10001 wd=/var/lib/talomer vol=/var/lib/talomer stop=SIGTERM entry=[/usr/local/bin/talomer] cmd=[]'
done

echo
echo "== the linux/$here image, the one this machine runs"
# The image's files, and what its own loader resolves for the binary inside it.
"${PODMAN[@]}" create --name "$id-files" "$TAG" >/dev/null
mkdir "$WORK/root"
"${PODMAN[@]}" export -o "$WORK/image.tar" "$id-files"
tar -C "$WORK/root" -xf "$WORK/image.tar"
tar -tvf "$WORK/image.tar" >"$WORK/listing"
files=$(awk '$1 !~ /^d/ { sub(/^\.?\//, "", $6); print "/" $6 }' "$WORK/listing" | sort)
echo "    files: $(tr '\n' ' ' <<<"$files")"
check "its binary is an ELF file for ${elf_machine[$here]}" \
  grep -qx "  Machine: *${elf_machine[$here]}" <(readelf -h "$WORK/root/usr/local/bin/talomer" 2>&1)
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

for arch in amd64 arm64; do
  [ "$arch" != "$here" ] || continue
  echo
  echo "== the linux/$arch image, read from the OCI layout (it cannot run here)"
  tree=$WORK/root-$arch
  mkdir "$tree"
  : >"$WORK/listing-$arch"
  # The layers in order, as a runtime stacks them (a FROM scratch image deletes nothing).
  while read -r layer; do
    blob=$WORK/oci/blobs/${layer/://}
    tar -tvf "$blob" >>"$WORK/listing-$arch"
    tar -C "$tree" --numeric-owner -xpf "$blob"
  done < <(awk -v p="linux/$arch" '$1 == p { for (i = 4; i <= NF; i++) print $i }' <<<"$oci")
  files=$(awk '$1 !~ /^d/ { sub(/^\.?\//, "", $6); print "/" $6 }' "$WORK/listing-$arch" | sort -u)
  echo "    files: $(tr '\n' ' ' <<<"$files")"
  machine=${elf_machine[$arch]}
  is_elf_of() { readelf -h "$1" 2>/dev/null | grep -qx "  Machine: *$machine"; }
  check "its binary is an ELF file for $machine" is_elf_of "$tree/usr/local/bin/talomer"
  interp=$(readelf -lW "$tree/usr/local/bin/talomer" 2>/dev/null |
    sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p' || true)
  check "its loader, ${interp:-named by no PT_INTERP}, is in the image, for $machine" is_elf_of "$tree${interp:-/none}"
  # The NEEDED entries, followed from the binary through each library it reaches, looked
  # up where that loader looks without a cache: its multiarch folders, then /lib and
  # /usr/lib. The loader itself answers to its own name.
  case $arch in arm64) triplet=aarch64-linux-gnu ;; amd64) triplet=x86_64-linux-gnu ;; esac
  needed=$(
    declare -A seen=()
    [ -z "$interp" ] || seen[${interp##*/}]=1
    queue=(/usr/local/bin/talomer)
    while [ ${#queue[@]} -gt 0 ]; do
      file=${queue[0]}
      queue=("${queue[@]:1}")
      for name in $(readelf -dW "$tree$file" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' || true); do
        [ -z "${seen[$name]:-}" ] || continue
        seen[$name]=1
        found=
        for d in "/lib/$triplet" "/usr/lib/$triplet" /lib /usr/lib; do
          if [ -e "$tree$d/$name" ]; then found=$d/$name; break; fi
        done
        echo "${found:-missing:$name}"
        [ -z "$found" ] || queue+=("$found")
      done
    done
  )
  echo "    NEEDED, resolved in the image: $(tr '\n' ' ' <<<"$needed")"
  # shellcheck disable=SC2016 # expanded by the inner bash
  check "every library the binary needs, directly or not, is in the image, SQLite's and libseccomp's too" \
    bash -c '! grep -q "^missing:" <<<"$1" && grep -q "/libsqlite3\.so" <<<"$1" &&
      grep -q "/libseccomp\.so" <<<"$1"' _ "$needed"
  wrong=$(for lib in $needed; do [[ $lib == missing:* ]] || is_elf_of "$tree$lib" || echo "$lib"; done)
  check "those libraries are all for $machine" test -z "$wrong"
  wanted=$( {
    printf '%s\n' /etc/group /etc/passwd /usr/local/bin/talomer "$interp"
    echo "$needed"
  } | sort -u)
  check "its files are exactly the binary, passwd, group, the loader and those libraries" \
    diff <(echo "$files") <(echo "$wanted")
  check "passwd and group name the service's user, 10001, and no one else" \
    test "$(cat "$tree/etc/passwd" "$tree/etc/group" | cut -d: -f1,3 | sort -u)" = "talomer:10001"
  shells=$(grep -E '/(sh|ash|bash|dash|busybox)$' <<<"$files" || true)
  check "no shell in it${shells:+ ($shells)}" test -z "$shells"
  vault=$(awk '$6 ~ /^(\.\/)?var\/lib\/talomer\/?$/ { print $1, $2 }' "$WORK/listing-$arch")
  check "the vault directory /var/lib/talomer belongs to 10001:10001, mode 0700 ($vault)" \
    test "$vault" = "drwx------ 10001/10001"
done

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
check "the container runs the index's linux/$here image" \
  test "$("${PODMAN[@]}" inspect --format '{{.Image}}' "$id-a")" = "${image_id[$here]:-none}"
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
