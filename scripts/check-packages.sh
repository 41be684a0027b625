#!/bin/sh
# Packaging check: installs the Debian packages on a clean Debian 12 root
# and uses them there as a new user would (packaging/check-in-root.sh):
# `korvan-virtual korvan info`, the consumer test against the installed
# packages, `man korvan`; then removes them and checks that nothing is left.
#
#   sh scripts/check-packages.sh
#
# Needs root (debootstrap, chroot, a private mount namespace) and the Debian
# archive. Builds the packages first (scripts/package.sh) unless build-deb/
# already holds them. The root is made anew with debootstrap in
# build-root/ (Debian's packages only) and removed afterwards; set
# KORVAN_KEEP_ROOT=1 to keep it, KORVAN_MIRROR to use another mirror.
set -e
cd "$(dirname "$0")/.."
top="$(pwd)"
sh scripts/deps.sh packaging check
mirror="${KORVAN_MIRROR:-http://deb.debian.org/debian}"
root="$top/build-root/bookworm"
start="$(date +%s)"
step() { echo "== [$(($(date +%s) - start)) s] $*"; }

if ! ls build-deb/libkorvan1_*.deb build-deb/libkorvan-dev_*.deb build-deb/korvan-tools_*.deb >/dev/null 2>&1; then
  step "building the packages"
  sh scripts/package.sh
fi

# Removes the root; it never crosses into a file system mounted inside it.
remove_root() {
  if [ -d "$root" ]; then
    if grep -q " $root/" /proc/mounts; then
      echo "check-packages.sh: something is still mounted under $root" >&2
      exit 1
    fi
    rm -rf --one-file-system "$root"
  fi
}
remove_root
mkdir -p "$(dirname "$root")"

step "debootstrap bookworm (minbase) into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$top/build-root/debootstrap.log" 2>&1 || {
  tail -n 30 "$top/build-root/debootstrap.log"
  echo "check-packages.sh: debootstrap failed" >&2
  exit 1
}

mkdir -p "$root/tmp/korvan/debs"
cp build-deb/libkorvan1_*.deb build-deb/libkorvan-dev_*.deb build-deb/korvan-tools_*.deb "$root/tmp/korvan/debs/"
cp -r tests/consumer "$root/tmp/korvan/consumer"
cp packaging/check-in-root.sh "$root/tmp/korvan/"

step "installing and using the packages in the root"
# A private mount namespace: /proc and /sys of the root go away with it.
status=0
unshare --mount --propagation private sh -c '
  mount -t proc proc "$1/proc" &&
  mount --rbind /sys "$1/sys" &&
  exec chroot "$1" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive sh /tmp/korvan/check-in-root.sh
' sh "$root" || status=$?

if [ "${KORVAN_KEEP_ROOT:-0}" = 1 ]; then
  echo "root kept in $root"
else
  remove_root
fi
step "done"
if [ "$status" -ne 0 ]; then
  echo "check-packages.sh: FAILED" >&2
  exit "$status"
fi
echo "check-packages.sh: the packages install, work and remove cleanly on a clean Debian 12 root"
