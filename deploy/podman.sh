# Sourced by deploy/image.sh, deploy/image-test.sh and deploy/validate.sh: how podman is
# run on every host, and how an image index in its local storage is read.
# - runc, not crun: crun refuses hosts whose cgroups are hybrid (v1 controllers beside a
#   v2 tree); runc works on those and on the others alike.
# - Explicit limits of descriptors and processes: podman's defaults (about a million) lie
#   above the hard limits of most callers, raising a hard limit needs CAP_SYS_RESOURCE,
#   and without it setrlimit fails as the container starts. Descriptors: the caller's own
#   hard limit, at most 65536 (the unit's LimitNOFILE). Processes: 1024, far above the
#   service's threads (two plus one per processor) and below the limit podman's own
#   helpers run with (32768 here, lower than the caller's).
# shellcheck shell=bash disable=SC2034
PODMAN=(podman --runtime runc)
_nofile=$(ulimit -Hn)
if [ "$_nofile" = unlimited ] || [ "$_nofile" -gt 65536 ]; then _nofile=65536; fi
PODMAN_LIMITS=(--ulimit "nofile=$_nofile:$_nofile" --ulimit nproc=1024:1024)
unset _nofile

# index_entries NAME: one "OS/ARCH[/VARIANT] DIGEST" line per image of the index NAME in
# local storage; nothing when NAME is no index (a single image, or nothing at all).
index_entries() {
  "${PODMAN[@]}" manifest exists "$1" 2>/dev/null || return 0
  "${PODMAN[@]}" manifest inspect "$1" | /usr/bin/python3 -c '
import json, sys
for m in json.load(sys.stdin).get("manifests", []):
    p = m.get("platform", {})
    print(p.get("os", "?") + "/" + p.get("architecture", "?") + ("/" + p["variant"] if p.get("variant") else ""), m["digest"])
'
}
