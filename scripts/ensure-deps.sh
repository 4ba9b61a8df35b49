#!/usr/bin/env bash
# Checks for the system packages that building and testing talomer need and
# installs the missing ones with apt-get when run as root; otherwise prints
# the command to run. Fast when nothing is missing: one dpkg-query call.
#   scripts/ensure-deps.sh            build and unit/end-to-end test packages
#   scripts/ensure-deps.sh browser    also chromium and node/npm for the browser test
#   scripts/ensure-deps.sh bench      also wrk, nginx, gnuplot and strace for the benchmarks
#   scripts/ensure-deps.sh fuzz       also clang with libFuzzer for the fuzz targets
#   scripts/ensure-deps.sh image      also podman, runc and debootstrap to build and run the
#                                     image, haproxy and PyYAML for the simulated rolling update
#   scripts/ensure-deps.sh vm         also qemu, static busybox, cpio, nginx and Debian's own
#                                     python3 with its standard library for the VM tests
#   scripts/ensure-deps.sh arm64      also the arm64 cross toolchain, the arm64 libraries
#                                     and GoogleTest (multiarch: adds the arm64 architecture
#                                     to dpkg), qemu for arm64, and debootstrap for the arm64
#                                     guest's tools
#   scripts/ensure-deps.sh proxies    also the front proxies of the proxy matrix (haproxy, nginx,
#                                     varnish, trafficserver, apache2, caddy, squid); a service
#                                     that installing one of them started is stopped and disabled
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libsqlite3-dev sqlite3 libseccomp-dev googletest libgtest-dev libgmock-dev
          libbenchmark-dev iproute2 util-linux curl python3)
for extra in "$@"; do
  case "$extra" in
    browser) packages+=(chromium fonts-noto-color-emoji nodejs npm) ;;
    bench) packages+=(wrk nginx-light gnuplot-nox strace) ;;
    fuzz) packages+=(clang clang-14 libclang-rt-14-dev) ;;
    image) packages+=(podman runc debootstrap haproxy python3-yaml) ;;
    # The guest gets /usr/bin/python3 itself, whatever python3 comes first on PATH:
    # hence its packages by name (python3 alone counts as present when on PATH).
    vm) packages+=(qemu-system-x86 busybox-static cpio nginx-light python3-minimal
                   libpython3-stdlib) ;;
    proxies) packages+=(haproxy nginx-light varnish trafficserver apache2 caddy squid) ;;
    arm64) packages+=(crossbuild-essential-arm64 libsqlite3-dev:arm64 libseccomp-dev:arm64
                      libgtest-dev:arm64 libgmock-dev:arm64 qemu-system-arm debootstrap) ;;
    *) echo "ensure-deps: unknown group '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
status=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
for p in "${packages[@]}"; do
  # A tool that is already on PATH from elsewhere (node, npm, python3) counts as present.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
    python3) command -v python3 >/dev/null 2>&1 && continue ;;
  esac
  case "$p" in
    # Another architecture's package: asked by its qualified name.
    *:*) [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] ||
           missing+=("$p") ;;
    *) grep -qx "$p installed" <<<"$status" || missing+=("$p") ;;
  esac
done

[ ${#missing[@]} -eq 0 ] && exit 0

cmd="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root: $cmd" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
case " ${missing[*]}" in
  *:arm64*) dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64 ;;
esac
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Where the init system starts a package's service on install, the proxy matrix's peers
# would hold their default ports (8080 among them) system-wide and run for nothing: the
# matrix starts its own, with private configurations, in a private network namespace.
# Only the services of packages installed just now are touched.
if [ -d /run/systemd/system ]; then
  for p in "${missing[@]}"; do
    case "$p" in
      nginx-light) services=(nginx) ;;
      varnish) services=(varnish varnishncsa) ;;
      haproxy|trafficserver|apache2|caddy|squid) services=("$p") ;;
      *) continue ;;
    esac
    systemctl disable --now "${services[@]}" >/dev/null 2>&1 || true
  done
fi
