#!/usr/bin/env bash
# Builds the talomer image for linux/amd64 and linux/arm64 with Debian's podman, without
# any container registry, and gathers both in one image index (a podman manifest list), so
# that each machine that pulls the tag gets the image of its own architecture:
#   1. the base that deploy/Containerfile names, debian:bookworm, made here with
#      `debootstrap --variant=minbase bookworm` from the Debian mirror this machine's apt
#      already uses, with this machine's Debian apt sources (so the build stage gets the
#      same updates), kept as a tarball in the cache folder and imported with
#      `podman import` (again only when the tarball changed). It is of this machine's
#      architecture: the build stage of both images runs on it, natively, and cross-builds
#      the arm64 binary, so nothing needs an emulator;
#   2. `podman build --pull=never --platform linux/ARCH` of deploy/Containerfile from the
#      repository root, once per architecture, one after the other (each build already
#      keeps both processors busy), tagged NAME-amd64 and NAME-arm64: the index refers to
#      its images by digest only, and these tags keep them from being pruned;
#   3. the index NAME made anew from those two images, replacing the previous index (or
#      the single image an older version of this script tagged NAME);
#   4. each image's architecture and size; each must stay under 20 MB (the runtime stage
#      is the binary, its shared libraries, the loader and a passwd entry: about 7 MB).
# `podman run NAME` picks the image of this machine's architecture from the index. To
# publish both: podman manifest push --all --format oci NAME docker://REGISTRY/NAME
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
ARCHES=(amd64 arm64)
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
grep -qx "FROM --platform=\$BUILDPLATFORM $BASE AS build" "$ROOT/deploy/Containerfile" ||
  { echo "image.sh: deploy/Containerfile no longer builds FROM $BASE on the build platform" >&2; exit 1; }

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

# The base is of this machine's architecture, and so is every build stage. podman 4.3
# knows BUILDARCH in the stage but not BUILDPLATFORM in its FROM line: both are given.
build_arch=$("${PODMAN[@]}" image inspect --format '{{.Architecture}}' "$BASE")
declare -A ids=()
for arch in "${ARCHES[@]}"; do
  t1=$(date +%s)
  log=$CACHE/build-$arch.log
  if ! nice "${PODMAN[@]}" build --pull=never "${PODMAN_LIMITS[@]}" --platform "linux/$arch" \
    --build-arg "BUILDPLATFORM=linux/$build_arch" \
    --build-arg "BUILDARCH=$build_arch" -f "$ROOT/deploy/Containerfile" -t "$TAG-$arch" "$ROOT" \
    >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "image.sh: podman build for linux/$arch failed (whole log: $log)" >&2
    exit 1
  fi
  read -r id platform size < <("${PODMAN[@]}" image inspect --format '{{.Id}} {{.Os}}/{{.Architecture}} {{.Size}}' "$TAG-$arch")
  echo "built $TAG-$arch ($platform) in $(($(date +%s) - t1)) s: $size bytes ($(numfmt --to=si "$size")B)"
  # podman 4.3's layer cache does not tell platforms apart: a FROM scratch stage whose
  # content were the same for both would come back from the cache as the other's image.
  if [ "$platform" != "linux/$arch" ]; then
    echo "image.sh: $TAG-$arch is an image for $platform, not linux/$arch" >&2
    exit 1
  fi
  if [ "$size" -gt "$MAX_BYTES" ]; then
    echo "image.sh: $TAG-$arch is $size bytes, more than $MAX_BYTES" >&2
    exit 1
  fi
  ids[$arch]=$id
done

# A new index in place of the old one. `podman manifest add` takes the images by ID from
# local storage: a bare name would send it to a registry.
if "${PODMAN[@]}" manifest exists "$TAG" 2>/dev/null; then
  "${PODMAN[@]}" manifest rm "$TAG" >/dev/null
elif "${PODMAN[@]}" image exists "$TAG"; then
  "${PODMAN[@]}" untag "$TAG" "$TAG"
fi
"${PODMAN[@]}" manifest create "$TAG" >/dev/null
for arch in "${ARCHES[@]}"; do
  "${PODMAN[@]}" manifest add "$TAG" "containers-storage:${ids[$arch]}" >/dev/null
done
echo "index $TAG: ${ARCHES[*]/#/linux/}"
