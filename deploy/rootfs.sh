#!/usr/bin/env bash
# Lays out the whole file tree of the runtime image in DEST, for a FROM scratch stage:
# the service binary, exactly the shared libraries it loads and the dynamic loader (each
# at the path the loader will look for it), and the passwd and group entries of its
# unprivileged user, uid and gid 10001, with the vault directory it owns. Nothing else:
# no shell, no package manager, no certificates, no time zones, because the service uses
# none of them.
#
# The binary may be built for this machine or cross-built for another one:
#   - this machine's: ldd resolves the libraries as the loader will;
#   - another architecture's (the arm64 image, cross-built on amd64): ldd cannot run that
#     loader, so the NEEDED entries are resolved here, recursively, by name, in that
#     architecture's multiarch folders and then in its cross toolchain's; each library
#     goes where that architecture's loader looks by default (a library from the cross
#     toolchain's own folder, which the target never searches, into /lib/TRIPLET), and the
#     loader goes where the binary's PT_INTERP names it. readelf reads the headers of any
#     architecture, so the host's is enough.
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
command -v readelf >/dev/null || { echo "rootfs: readelf missing (binutils)" >&2; exit 1; }

machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }
bin_machine=$(machine "$bin")
[ -n "$bin_machine" ] || { echo "rootfs: $bin is not an ELF file" >&2; exit 1; }
# The shell running this script is a program of this machine's own architecture.
host_machine=$(machine "/proc/$$/exe")

# Each library's path in the image, one a line, the loader among them.
if [ "$bin_machine" = "$host_machine" ]; then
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
  from() { echo "$1"; }
else
  case $bin_machine in
    AArch64) triplet=aarch64-linux-gnu ;;
    'Advanced Micro Devices X86-64') triplet=x86_64-linux-gnu ;;
    *) echo "rootfs: no library layout for a $bin_machine binary on this $host_machine machine" >&2; exit 1 ;;
  esac
  libdirs=("/lib/$triplet" "/usr/lib/$triplet" "/usr/$triplet/lib")
  interp=$(readelf -lW "$bin" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
  [ -n "$interp" ] || { echo "rootfs: $bin names no program interpreter" >&2; exit 1; }
  declare -A source=()  # path in the image -> file on this machine
  declare -A seen=()    # names already resolved; the loader answers to its own
  seen[${interp##*/}]=1
  locate() { # locate NAME -> the first folder of libdirs holding it
    local d
    for d in "${libdirs[@]}"; do
      if [ -e "$d/$1" ]; then echo "$d"; return 0; fi
    done
    return 1
  }
  resolve() { # resolve FILE: every library FILE needs, and theirs, into source[]
    local name d
    for name in $(readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      [ -z "${seen[$name]:-}" ] || continue
      seen[$name]=1
      d=$(locate "$name") || { echo "rootfs: $name, needed by $1, is in none of ${libdirs[*]}" >&2; exit 1; }
      if [ "$d" = "/usr/$triplet/lib" ]; then
        source[/lib/$triplet/$name]=$d/$name
      else
        source[$d/$name]=$d/$name
      fi
      resolve "$d/$name"
    done
  }
  resolve "$bin"
  d=$(locate "${interp##*/}") || { echo "rootfs: the loader ${interp##*/} is in none of ${libdirs[*]}" >&2; exit 1; }
  source[$interp]=$d/${interp##*/}
  libs=$(printf '%s\n' "${!source[@]}" | sort)
  from() { echo "${source[$1]}"; }
fi

install -D -m 0755 "$bin" "$dest/usr/local/bin/talomer"
for lib in $libs; do
  # The file itself, not the symlink chain: the image has one copy under the name asked for.
  install -D -m 0755 "$(realpath "$(from "$lib")")" "$dest$lib"
done

install -d -m 0755 "$dest/etc"
printf 'talomer:x:%d:%d:talomer:%s:/usr/sbin/nologin\n' "$uid" "$uid" "$vault" >"$dest/etc/passwd"
printf 'talomer:x:%d:\n' "$uid" >"$dest/etc/group"
chmod 0644 "$dest/etc/passwd" "$dest/etc/group"
install -d -m 0700 -o "$uid" -g "$uid" "$dest$vault"
