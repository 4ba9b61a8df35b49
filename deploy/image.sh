#!/usr/bin/env bash
# Builds the talomer image with Debian's podman, without any container registry:
#   1. the base that deploy/Containerfile names, debian:bookworm, made here with
#      `debootstrap --variant=minbase bookworm` from the Debian mirror this machine's apt
#      already uses, with this machine's Debian apt sources (so the build stage gets the
#      same updates), kept as a tarball in the cache folder and imported with
#      `podman import` (again only when the tarball changed);
#   2. `podman build --pull=never` of deploy/Containerfile from the repository root;
#   3. the image's size, which must stay under 20 MB (the runtime stage is the binary,
#      its shared libraries, the loader and a passwd entry: about 7 MB).
#
# Usage (as root): deploy/image.sh [--refresh-base] [--tag NAME]      (default talomer:1.1)
# Environment: TALOMER_IMAGE_CACHE, the cache folder (default /var/cache/talomer-image).
#
# podman runs with runc and with explicit limits of descriptors and processes because its
# defaults do not work on every host: crun refuses hosts with hybrid cgroups, and podman's
# default limits (about a million) are above the hard limit of a caller without
# CAP_SYS_RESOURCE, so setrlimit fails in the container. deploy/podman.sh holds both.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=deploy/podman.sh
. "$ROOT/deploy/podman.sh"
CACHE=${TALOMER_IMAGE_CACHE:-/var/cache/talomer-image}
TAG=talomer:1.1
BASE=debian:bookworm
SUITE=bookworm
MAX_BYTES=20000000
refresh=no
while [ $# -gt 0 ]; do
  case $1 in
    --refresh-base) refresh=yes; shift ;;
    --tag) TAG=$2; shift 2 ;;
    *) echo "usage: $0 [--refresh-base] [--tag NAME]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "image.sh: run as root (debootstrap and rootful podman)" >&2; exit 1; }
for tool in podman runc debootstrap; do
  command -v "$tool" >/dev/null || { echo "image.sh: $tool missing: scripts/ensure-deps.sh image" >&2; exit 1; }
done
grep -qx "FROM $BASE AS build" "$ROOT/deploy/Containerfile" ||
  { echo "image.sh: deploy/Containerfile no longer builds FROM $BASE" >&2; exit 1; }

# The host's Debian sources, one "URI SUITES COMPONENTS SIGNED-BY" line per entry, from
# both the one-line format (sources.list, *.list) and the deb822 format (*.sources).
host_sources() {
  /usr/bin/python3 - <<'EOF'
import glob, re
files = glob.glob("/etc/apt/sources.list") + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
for path in files:
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.split("#", 1)[0].strip()
        m = re.match(r"deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s*(.*)", line)
        if m:
            opts = m.group(1) or ""
            signed = re.search(r"signed-by=(\S+?)\]?(\s|$)", opts)
            print(m.group(2), m.group(3), m.group(4).replace(" ", ",") or "-",
                  signed.group(1) if signed else "-", path)
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n\s*\n", open(path, encoding="utf-8", errors="replace").read()):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            key, value = line.split(":", 1)
            fields[key.strip().lower()] = value.strip()
        if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes") == "no":
            continue
        for uri in fields.get("uris", "").split():
            print(uri, ",".join(fields.get("suites", "").split()),
                  ",".join(fields.get("components", "").split()) or "-",
                  fields.get("signed-by", "-"), path)
EOF
}

make_base() { # make_base TARBALL: debootstrap the minimal bookworm tree and pack it
  local tarball=$1 tree mirror sources
  sources=$(host_sources)
  # The mirror: the host's entry for the suite itself with the main component.
  mirror=$(awk -v s="$SUITE" '{ n = split($2, a, ","); for (i = 1; i <= n; i++) if (a[i] == s && $3 ~ /(^|,)main(,|$)/) { print $1; exit } }' <<<"$sources")
  tree=$(mktemp -d "$CACHE/tree.XXXXXX")
  echo "debootstrap --variant=minbase $SUITE (mirror: ${mirror:-the default of debootstrap})"
  if ! nice debootstrap --variant=minbase "$SUITE" "$tree" ${mirror:+"$mirror"} >"$CACHE/debootstrap.log" 2>&1; then
    tail -n 20 "$CACHE/debootstrap.log" >&2
    rm -rf "$tree"
    return 1
  fi
  # The host's Debian sources for this suite (the release, its updates, its security
  # fixes) replace the single line debootstrap wrote: every file that has such an entry
  # and names no keyring that the new tree lacks.
  local files=() bad=" "
  while read -r _ _ _ signed path; do
    [ "$signed" = - ] || [ -e "$tree$signed" ] || bad+="$path "
  done <<<"$sources"
  while read -r _ suites _ _ path; do
    if [[ ",$suites," != *",$SUITE"[,-]* ]] || [[ $bad == *" $path "* ]]; then continue; fi
    [[ " ${files[*]} " == *" $path "* ]] || files+=("$path")
  done <<<"$sources"
  if [ ${#files[@]} -gt 0 ]; then
    rm -f "$tree/etc/apt/sources.list"
    for f in "${files[@]}"; do cp "$f" "$tree$f"; done
    echo "apt sources of the base: ${files[*]} (from this machine)"
  fi
  # The downloaded packages and package lists are only debootstrap's leftovers.
  rm -rf "$tree"/var/cache/apt/archives/*.deb "$tree"/var/lib/apt/lists/* "$tree"/tmp/*
  tar --numeric-owner --xattrs -C "$tree" -cf "$tarball.new" .
  rm -rf "$tree"
  mv "$tarball.new" "$tarball"
}

mkdir -p "$CACHE"
tarball=$CACHE/$SUITE-minbase.tar
t0=$(date +%s)
if [ "$refresh" = yes ] || [ ! -s "$tarball" ]; then
  make_base "$tarball"
  echo "base tree: $(du -h "$tarball" | cut -f1) tarball in $(($(date +%s) - t0)) s"
else
  echo "base tree: cached $tarball"
fi
sum=$(sha256sum "$tarball" | cut -c1-64)
if [ "$("${PODMAN[@]}" image inspect --format '{{index .Labels "org.talomer.base"}}' "$BASE" 2>/dev/null)" != "$sum" ]; then
  "${PODMAN[@]}" import --change "LABEL org.talomer.base=$sum" --message "debootstrap --variant=minbase $SUITE" \
    "$tarball" "$BASE" >/dev/null
  echo "base image: imported as $BASE"
else
  echo "base image: $BASE is that tarball already"
fi

t1=$(date +%s)
if ! nice "${PODMAN[@]}" build --pull=never "${PODMAN_LIMITS[@]}" -f "$ROOT/deploy/Containerfile" -t "$TAG" "$ROOT" \
  >"$CACHE/build.log" 2>&1; then
  tail -n 30 "$CACHE/build.log" >&2
  echo "image.sh: podman build failed (whole log: $CACHE/build.log)" >&2
  exit 1
fi
size=$("${PODMAN[@]}" image inspect --format '{{.Size}}' "$TAG")
echo "built $TAG in $(($(date +%s) - t1)) s: $size bytes ($(numfmt --to=si "$size")B)"
if [ "$size" -gt "$MAX_BYTES" ]; then
  echo "image.sh: $TAG is $size bytes, more than $MAX_BYTES" >&2
  exit 1
fi
