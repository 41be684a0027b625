#!/bin/sh
# Installs the Debian packages the project needs, when any is missing.
#   sh scripts/deps.sh             building and testing
#   sh scripts/deps.sh packaging   also building and checking Debian packages
#   sh scripts/deps.sh check       also making a clean Debian root
# chromium runs the browser test of `korvan serve` (skipped without it).
set -e
PKGS="g++ make cmake pkg-config libusb-1.0-0-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev umockdev libumockdev-dev
  libcpp-httplib-dev nlohmann-json3-dev chromium"
for group in "$@"; do
  case "$group" in
  packaging) PKGS="$PKGS dpkg-dev debhelper fakeroot lintian" ;;
  check) PKGS="$PKGS debootstrap" ;;
  *) echo "deps.sh: unknown group '$group' (packaging, check)" >&2; exit 2 ;;
  esac
done
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
