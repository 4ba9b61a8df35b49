#!/usr/bin/env bash
# Lays out the whole file tree of the runtime image in DEST, for a FROM scratch stage:
# the service binary, exactly the shared libraries it loads and the dynamic loader (as
# ldd resolves them here, each at the path the loader will look for it), and the passwd
# and group entries of its unprivileged user, uid and gid 10001, with the vault directory
# it owns. Nothing else: no shell, no package manager, no certificates, no time zones,
# because the service uses none of them.
#
# Usage: deploy/rootfs.sh BINARY DEST      (run as root, so that the vault gets its owner)
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BINARY DEST" >&2; exit 2; }
bin=$1
dest=$2
uid=10001
vault=/var/lib/talomer

mkdir -p "$dest"
[ -z "$(ls -A "$dest")" ] || { echo "rootfs: $dest is not empty" >&2; exit 1; }

install -D -m 0755 "$bin" "$dest/usr/local/bin/talomer"

ldd_out=$(ldd "$bin")
if grep -q 'not found' <<<"$ldd_out"; then
  echo "rootfs: unresolved libraries:" >&2
  grep 'not found' <<<"$ldd_out" >&2
  exit 1
fi
# "libX.so.N => /path (addr)" for each library, "/lib64/ld-linux-x86-64.so.2 (addr)" for
# the loader named in the binary's interpreter field; linux-vdso has no file.
libs=$(awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$ldd_out")
[ -n "$libs" ] || { echo "rootfs: ldd listed no library for $bin" >&2; exit 1; }
for lib in $libs; do
  # The file itself, not the symlink chain: the image has one copy under the name asked for.
  install -D -m 0755 "$(realpath "$lib")" "$dest$lib"
done

install -d -m 0755 "$dest/etc"
printf 'talomer:x:%d:%d:talomer:%s:/usr/sbin/nologin\n' "$uid" "$uid" "$vault" >"$dest/etc/passwd"
printf 'talomer:x:%d:\n' "$uid" >"$dest/etc/group"
chmod 0644 "$dest/etc/passwd" "$dest/etc/group"
install -d -m 0700 -o "$uid" -g "$uid" "$dest$vault"
