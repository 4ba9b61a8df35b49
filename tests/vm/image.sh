#!/usr/bin/env bash
# Prepares what a test VM boots: Debian's cloud kernel and an initramfs holding
# the given talomer binary, the guest's /init and scenarios, and the tools they
# use. Both are cached under CACHE (default build/vm): the kernel per Debian
# package version, the initramfs per digest of everything that goes into it,
# so that a second run with the same inputs only computes that digest.
#
# Usage: tests/vm/image.sh BINARY
# Prints "kernel PATH" and "initrd PATH" on stdout; what it did, and how long
# it took, on stderr.
# Environment:
#   VM_ARCH   amd64 (default): the guest's tools are this machine's own files;
#             arm64: they come from an arm64 Debian tree of the same release,
#             unpacked once into the cache (debootstrap's first stage, no
#             emulation: nothing of it runs here), and the kernel is Debian's
#             arm64 cloud kernel.
#   VM_E2E    an end-to-end test program of the binary's architecture, put in
#             the image as /vm/e2e_tests for the e2e scenario.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
CACHE=${VM_CACHE:-$ROOT/build/vm}
ARCH=${VM_ARCH:-amd64}
HOSTPY=/usr/bin/python3 # Debian's, whatever python3 comes first on PATH
E2E=${VM_E2E:-}

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 BINARY" >&2
  exit 2
fi
BIN=$(realpath "$1")
mkdir -p "$CACHE"

log() { echo "vm-image: $*" >&2; }
# shellcheck source=tests/vm/kernel.sh
. "$HERE/kernel.sh"
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Where the guest's files come from. TREE is the root they are taken from
# (empty: this machine's); MULTIARCH the library folders' name there.
case $ARCH in
  amd64)
    TREE=
    KERNEL_META=linux-image-cloud-amd64
    MULTIARCH=x86_64-linux-gnu
    # netem for delays and losses on loopback, prio and u32 to put the delay
    # on one address's packets alone; the socket diagnostics for ss's
    # counters.
    GUEST_MODULES=(sch_netem sch_prio cls_u32 inet_diag tcp_diag) ;;
  arm64)
    TREE=$CACHE/arm64/tree
    KERNEL_META=linux-image-cloud-arm64:arm64
    MULTIARCH=aarch64-linux-gnu
    # The arm64 virt machine has one serial port: results go to a virtio
    # console, whose driver this kernel has as modules.
    GUEST_MODULES=(virtio_ring virtio virtio_mmio virtio_console sch_netem inet_diag tcp_diag) ;;
  *) echo "vm-image: unknown VM_ARCH '$ARCH' (amd64, arm64)" >&2; exit 2 ;;
esac

# ---------------------------------------------------------------- arm64 tree

# The packages whose files an arm64 guest takes: what the amd64 guest takes
# from this machine.
TREE_PACKAGES=python3-minimal,libpython3-stdlib,curl,iproute2,nginx-light,busybox-static,sqlite3
TREE_PACKAGES+=,util-linux,libsqlite3-0,libseccomp2

# make_tree: debootstrap's first stage of this machine's Debian release for
# arm64, from the mirror apt uses here, then every package it fetched
# unpacked (the first stage unpacks only the required ones). Kept until the
# release or the package list changes.
make_tree() {
  local release want mirror t0 tmp deb
  release=$(. /etc/os-release && echo "$VERSION_CODENAME")
  want="$release $TREE_PACKAGES"
  [ "$(cat "$TREE.stamp" 2>/dev/null)" = "$want" ] && return 0
  # shellcheck disable=SC2016  # apt's own $(FIELD) placeholders
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(ARCHITECTURE)' \
    'Created-By: Packages' | awk -v r="$release" '$2 == r && $3 == "main" && $4 == "arm64" { print $1; exit }')
  [ -n "$mirror" ] || { log "apt has no arm64 package list of $release main: scripts/ensure-deps.sh arm64"; exit 1; }
  t0=$(now)
  tmp=$(mktemp -d "$CACHE/arm64/tree.XXXXXX")
  if ! nice debootstrap --foreign --arch=arm64 --variant=minbase --include="$TREE_PACKAGES" \
    "$release" "$tmp" "$mirror" >"$CACHE/arm64/debootstrap.log" 2>&1; then
    tail -n 20 "$CACHE/arm64/debootstrap.log" >&2
    rm -rf "$tmp"
    log "debootstrap of the arm64 tree failed"
    exit 1
  fi
  # Into the tree's merged /usr: /bin stays the link it is.
  for deb in "$tmp"/var/cache/apt/archives/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$tmp"
  done
  rm -rf "$TREE"
  mv "$tmp" "$TREE"
  echo "$want" >"$TREE.stamp"
  log "arm64 tree of $release unpacked in $(since "$t0") s (cold cache)"
}

# in_tree PATH: the file that PATH names in the guest's source tree, its
# links followed inside that tree (an absolute link there points into it).
in_tree() {
  local p=$1 target n=0
  [ -n "$TREE" ] || { realpath "$p"; return; }
  while [ -L "$TREE$p" ] && [ $((n += 1)) -lt 20 ]; do
    target=$(readlink "$TREE$p")
    case $target in /*) p=$target ;; *) p=$(dirname "$p")/$target ;; esac
  done
  # The folders on the way may be links too (/lib in a merged /usr).
  realpath -m "$TREE$p"
}

# ---------------------------------------------------------------- kernel

fetch_kernel() {
  local pkg=$1 dir=$CACHE/kernel/$1 tmp t0 m have=1
  [ -s "$dir/vmlinuz" ] || have=0
  for m in "${GUEST_MODULES[@]}"; do
    [ -s "$dir/modules/$m.ko" ] || have=0
  done
  [ "$have" = 1 ] && return 0
  t0=$(now)
  tmp=$(mktemp -d "$CACHE/kernel-dl.XXXXXX")
  # apt's sandbox user cannot write to a folder of root's making.
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download "$pkg" >/dev/null 2>&1) || {
    rm -rf "$tmp"
    log "apt-get download $pkg failed"
    exit 1
  }
  dpkg-deb -x "$tmp"/*.deb "$tmp/x"
  mkdir -p "$dir"
  cp "$tmp"/x/boot/vmlinuz-* "$dir/vmlinuz"
  # Modules the guest loads with busybox's insmod, in this order: plain .ko
  # files in this kernel, each needing only those before it.
  mkdir -p "$dir/modules"
  for m in "${GUEST_MODULES[@]}"; do
    cp "$(find "$tmp/x/lib/modules" -name "$m.ko" | head -1)" "$dir/modules/$m.ko"
  done
  printf '%s\n' "${GUEST_MODULES[@]}" >"$dir/modules/order"
  rm -rf "$tmp"
  log "kernel $pkg fetched in $(since "$t0") s (cold cache)"
}

# ---------------------------------------------------------------- contents

# Every file of the image as "SOURCE DESTINATION" lines (destination relative
# to the image's root); directories and links are made by stage().
GUEST_TOOLS=(/usr/sbin/nginx /usr/bin/curl /sbin/tc /sbin/ip /usr/bin/ss)
# The end-to-end suite's own helpers: limits, affinity, and the vault read
# back with SQLite's shell.
[ -z "$E2E" ] || GUEST_TOOLS+=(/usr/bin/prlimit /usr/bin/taskset /usr/bin/sqlite3)

# The part of Debian's standard library that scenarios may want: what a
# test client, a flood or a probe uses, without the packages for tests,
# editors, GUIs, packaging and foreign formats. Encodings: the few that
# bytes/str conversions here name.
stdlib_files() {
  (cd "$STDLIB" && find . \
    \( -name __pycache__ -o -name test -o -name tests -o -name idlelib -o -name tkinter \
    -o -name turtledemo -o -name ensurepip -o -name lib2to3 -o -name pydoc_data \
    -o -name distutils -o -name venv -o -name 'config-*' -o -name site-packages \
    -o -name dist-packages -o -name sqlite3 -o -name dbm -o -name curses -o -name xmlrpc \
    -o -name wsgiref -o -name __phello__ -o -name lib-dynload -o -name encodings \) -prune \
    -o -type f -name '*.py' \
    ! -name turtle.py ! -name pydoc.py ! -name __hello__.py ! -name antigravity.py \
    ! -name this.py ! -name sitecustomize.py ! -name '_sysconfigdata_*' -print |
    sed 's|^\./||')
  local e
  for e in __init__ aliases ascii latin_1 utf_8 utf_8_sig utf_16 utf_16_le utf_16_be utf_32 \
    idna punycode charmap raw_unicode_escape unicode_escape; do
    echo "encodings/$e.py"
  done
  # Compiled modules without test, terminal, audio, database or CJK codec ones.
  (cd "$STDLIB" && find lib-dynload -name '*.so' ! -name '_test*' ! -name '_ctypes_test*' \
    ! -name 'xx*' ! -name '_xx*' ! -name '_curses*' ! -name 'readline*' ! -name 'nis*' \
    ! -name 'ossaudiodev*' ! -name 'audioop*' ! -name '_dbm*' ! -name '_sqlite3*' \
    ! -name '_codecs_*' ! -name '_multibytecodec*' ! -name '_crypt*' ! -name '_lsprof*' \
    ! -name '_tkinter*')
}

# The shared libraries each ELF file given needs, with the loader, each at
# the path the loader will look for it (as deploy/rootfs.sh does): for this
# machine's files as ldd resolves them, for another architecture's by their
# needed names, found in the tree's library folders.
libraries_of() {
  if [ -n "$TREE" ]; then
    foreign_libraries_of "$@"
    return
  fi
  local f out
  for f in "$@"; do
    out=$(ldd "$f" 2>&1) || continue # a static file
    if grep -q 'not found' <<<"$out"; then
      log "unresolved libraries of $f:"
      grep 'not found' <<<"$out" >&2
      exit 1
    fi
    awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$out"
  done | sort -u
}

foreign_libraries_of() {
  local -A seen=()
  local queue=("$@") f name d interp
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    interp=$(readelf -lW "$f" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
    if [ -n "$interp" ] && [ -z "${seen[$interp]:-}" ]; then
      seen[$interp]=1
      echo "$interp"
    fi
    for name in $(readelf -dW "$f" | awk '$2 == "(NEEDED)" { gsub(/[][]/, "", $5); print $5 }'); do
      [ -z "${seen[$name]:-}" ] || continue
      seen[$name]=1
      for d in "/lib/$MULTIARCH" "/usr/lib/$MULTIARCH"; do
        if [ -e "$TREE$d/$name" ]; then
          echo "$d/$name"
          queue+=("$(in_tree "$d/$name")")
          continue 2
        fi
      done
      log "library $name of $f is not in $TREE"
      exit 1
    done
  done | sort -u
}

manifest() {
  local f libs py elves=("$BIN")
  py=$(in_tree /usr/bin/python3)
  echo "$(in_tree /bin/busybox) bin/busybox"
  echo "$BIN usr/local/bin/talomer"
  echo "$py usr/bin/python3"
  elves+=("$py")
  for f in "${GUEST_TOOLS[@]}"; do
    echo "$(in_tree "$f") ${f#/}"
    elves+=("$(in_tree "$f")")
  done
  if [ -n "$E2E" ]; then
    echo "$E2E vm/e2e_tests"
    elves+=("$E2E")
  fi
  while read -r f; do
    echo "$STDLIB/$f ${GUEST_STDLIB#/}/$f"
    case $f in *.so) elves+=("$STDLIB/$f") ;; esac
  done < <(stdlib_files)
  libs=$(libraries_of "${elves[@]}") || exit 1
  for f in $libs; do echo "$(in_tree "$f") ${f#/}"; done
  for f in "$KERNEL_DIR"/modules/*; do echo "$f lib/modules/${f##*/}"; done
  echo "$HERE/init init"
  for f in "$HERE"/guest/*.py; do echo "$f vm/guest/${f##*/}"; done
  for f in abuse.py abuse_memory.py; do echo "$ROOT/bench/$f vm/bench/$f"; done
  # The answers the end-to-end tests hold talomer to, for the guest to compare.
  for f in "$ROOT"/tests/golden/*; do echo "$f vm/golden/${f##*/}"; done
}

# ---------------------------------------------------------------- image

stage() { # stage DIR < manifest
  local dir=$1 src dst
  while read -r src dst; do
    install -D -m "$( [ -x "$src" ] && echo 0755 || echo 0644)" "$src" "$dir/$dst"
  done
  cd "$dir"
  mkdir -p proc sys dev tmp run etc root
  chmod 1777 tmp
  # nginx's master runs as root and drops its workers to nobody.
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' \
    >etc/passwd
  printf 'root:x:0:\nnogroup:x:65534:\n' >etc/group
  printf '127.0.0.1 localhost\n' >etc/hosts
  # Compiled once here rather than at every boot, where the emulated
  # processor would take seconds over it.
  "$HOSTPY" - "$dir/${GUEST_STDLIB#/}" "$dir/vm" <<'EOF'
import compileall, py_compile, sys
for d in sys.argv[1:]:
    ok = compileall.compile_dir(d, quiet=2, workers=0,
                                invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
    if not ok:
        sys.exit("vm-image: compiling %s failed" % d)
EOF
}

t_start=$(now)
PKG=$(kernel_package "$KERNEL_META" "$CACHE/kernel")
KERNEL_DIR=$CACHE/kernel/$PKG
fetch_kernel "$PKG"
if [ -n "$TREE" ]; then
  mkdir -p "$CACHE/arm64"
  make_tree
fi

# The guest's python and its standard library. The modules are compiled here,
# by this machine's python: the tree's must be the same version for that.
PYVER=$("$HOSTPY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
GUEST_STDLIB=/usr/lib/python$PYVER
STDLIB=$(in_tree "$GUEST_STDLIB")
[ -f "$STDLIB/os.py" ] || { log "no python $PYVER in ${TREE:-this machine} ($STDLIB)"; exit 1; }

man=$(manifest)
# The digest covers the image's layout and every file's content, this
# script included, so that any change to what goes in makes a new image.
digest=$({
  sha256sum "$0"
  cut -d' ' -f2 <<<"$man"
  cut -d' ' -f1 <<<"$man" | xargs sha256sum | cut -d' ' -f1
} | sha256sum | cut -c1-16)
initrd=$CACHE/initramfs-$digest.cpio
# Several people may run the harness in one tree at once, with other
# binaries or guest files: each build stages in a folder of its own, an
# image appears under its name only once complete, and only images nobody
# has used for an hour are removed (a run touches the one it uses).
if [ ! -s "$initrd" ]; then
  t0=$(now)
  stage=$(mktemp -d "$CACHE/stage.XXXXXX")
  trap 'rm -rf "$stage" "$stage.cpio"' EXIT
  (stage "$stage" <<<"$man")
  stage_kib=$(du -sk "$stage" | cut -f1)
  py_kib=$(du -sk "$stage/${GUEST_STDLIB#/}" | cut -f1)
  (cd "$stage" && find . -mindepth 1 | LC_ALL=C sort |
    cpio --quiet -o -H newc -R 0:0 --reproducible >"$stage.cpio")
  mv "$stage.cpio" "$initrd"
  rm -rf "$stage"
  log "initramfs built in $(since "$t0") s (cold cache): $((stage_kib / 1024)) MiB unpacked," \
    "of which python's standard library $((py_kib / 1024)) MiB;" \
    "the archive $(($(stat -c %s "$initrd") / 1048576)) MiB (not compressed: unpacking" \
    "it is faster than inflating it under emulation)"
else
  touch "$initrd"
  log "initramfs up to date ($(basename "$initrd"), $(($(stat -c %s "$initrd") / 1048576)) MiB)"
fi
find "$CACHE" -maxdepth 1 -name 'initramfs-*.cpio' ! -name "${initrd##*/}" -mmin +60 -delete
log "image ready in $(since "$t_start") s"
echo "kernel $KERNEL_DIR/vmlinuz"
echo "initrd $initrd"
