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
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
CACHE=${VM_CACHE:-$ROOT/build/vm}
PY=/usr/bin/python3 # Debian's, whatever python3 comes first on PATH
PYVER=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
STDLIB=/usr/lib/python$PYVER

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

# ---------------------------------------------------------------- kernel

GUEST_MODULES=(sch_netem inet_diag tcp_diag)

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
  # files in this kernel, each needing only those before it. netem for
  # delays and losses on loopback; the socket diagnostics for ss's counters.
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

# The shared libraries ldd resolves for each ELF file given, with the loader,
# each at the path the loader will look for it (as deploy/rootfs.sh does).
libraries_of() {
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

manifest() {
  local f elves=("$BIN" "$PY" "${GUEST_TOOLS[@]}")
  echo "/bin/busybox bin/busybox"
  echo "$BIN usr/local/bin/talomer"
  echo "$PY usr/bin/python3"
  for f in "${GUEST_TOOLS[@]}"; do echo "$f ${f#/}"; done
  while read -r f; do
    echo "$STDLIB/$f ${STDLIB#/}/$f"
    case $f in *.so) elves+=("$STDLIB/$f") ;; esac
  done < <(stdlib_files)
  for f in $(libraries_of "${elves[@]}"); do echo "$f ${f#/}"; done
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
  "$PY" - "$dir/${STDLIB#/}" "$dir/vm" <<'EOF'
import compileall, py_compile, sys
for d in sys.argv[1:]:
    ok = compileall.compile_dir(d, quiet=2, workers=0,
                                invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
    if not ok:
        sys.exit("vm-image: compiling %s failed" % d)
EOF
}

t_start=$(now)
PKG=$(kernel_package linux-image-cloud-amd64 "$CACHE/kernel")
KERNEL_DIR=$CACHE/kernel/$PKG
fetch_kernel "$PKG"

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
  py_kib=$(du -sk "$stage/${STDLIB#/}" | cut -f1)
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
