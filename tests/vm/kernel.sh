# shellcheck shell=bash
# Sourced by tests/vm/image.sh: which Debian kernel package a VM boots.

# The package that a Debian meta-package (linux-image-cloud-amd64,
# linux-image-cloud-arm64:arm64) names as its kernel, from the package lists.
kernel_named_by() {
  apt-cache depends "$1" 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}

# kernel_package META FOLDER: the versioned package that META names today;
# with no package lists yet, after an update; offline, the newest kernel
# package already fetched into FOLDER. Fails, saying so, when none is known.
kernel_package() {
  local name
  name=$(kernel_named_by "$1")
  if [ -z "$name" ]; then
    apt-get update -qq >&2 || true
    name=$(kernel_named_by "$1")
  fi
  if [ -z "$name" ]; then
    # shellcheck disable=SC2010,SC2012  # names of our own making, no odd characters
    name=$(ls -t "$2" 2>/dev/null | grep '^linux-image-' | head -1)
  fi
  [ -n "$name" ] || { echo "vm: cannot resolve $1 and nothing is cached in $2" >&2; return 1; }
  echo "$name"
}
