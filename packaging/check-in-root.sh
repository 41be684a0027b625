#!/bin/sh
# Runs inside a clean Debian 12 root (scripts/check-packages.sh puts it
# there as /tmp/korvan/check-in-root.sh, with the packages in
# /tmp/korvan/debs and the consumer test in /tmp/korvan/consumer).
#
# 1. installs what an integrator has (compilers, cmake, pkg-config, man)
# 2. notes every file of the root
# 3. installs libkorvan1, libkorvan-dev and korvan-tools with apt
# 4. runs `korvan-virtual korvan info`, `korvan serve --help`, `man korvan`,
#    `man korvan-virtual` and the consumer test against the installed
#    packages
# 5. purges the packages and what apt installed for them, and checks that
#    the root holds the same files as in step 2
set -eu
failed=0
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
start="$(date +%s)"
step() { echo "== [in root, $(($(date +%s) - start)) s] $*"; }

# Every file and folder of the root, but for the ones that change on any
# package operation (apt and dpkg records, caches, logs) and scratch space.
files() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/tmp -o -path /var/cache -o -path /var/log -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /root \) -prune -o -print | LC_ALL=C sort
}

step "apt-get update, and the integrator's tools"
apt-get update -qq
apt-get install -y -qq --no-install-recommends gcc g++ make cmake pkgconf man-db >/tmp/korvan/tools.log 2>&1 || {
  tail -n 30 /tmp/korvan/tools.log
  exit 1
}
files >/tmp/korvan/before.txt

step "installing the packages"
cd /tmp/korvan/debs
apt-get install -y -qq --no-install-recommends ./libkorvan1_*.deb ./libkorvan-dev_*.deb ./korvan-tools_*.deb \
  >/tmp/korvan/install.log 2>&1 || {
  tail -n 30 /tmp/korvan/install.log
  exit 1
}
cd /tmp/korvan
dpkg-query -W libkorvan1 libkorvan-dev korvan-tools

step "korvan-virtual korvan info"
if korvan-virtual korvan info >/tmp/korvan/info.out 2>&1; then
  cat /tmp/korvan/info.out
  grep -q '^serial:  ' /tmp/korvan/info.out || fail "korvan info printed no serial number"
else
  cat /tmp/korvan/info.out
  fail "korvan-virtual korvan info"
fi
korvan --version

step "korvan serve is packaged"
if korvan serve --help >/tmp/korvan/serve.out 2>&1 && grep -q '127.0.0.1' /tmp/korvan/serve.out; then
  head -n 2 /tmp/korvan/serve.out
else
  cat /tmp/korvan/serve.out
  fail "korvan serve --help"
fi

step "man korvan, man korvan-virtual"
for page in korvan korvan-virtual; do
  if MANPAGER=cat MANWIDTH=80 man "$page" >/tmp/korvan/man.out 2>&1 && grep -q "^NAME" /tmp/korvan/man.out &&
    grep -q "^       $page - " /tmp/korvan/man.out; then
    sed -n '/^NAME/,/^SYNOPSIS/p' /tmp/korvan/man.out | head -n 3
    if [ "$page" = korvan ] && ! grep -q '^       serve ' /tmp/korvan/man.out; then fail "man korvan does not describe serve"; fi
  else
    cat /tmp/korvan/man.out
    fail "man $page"
  fi
done

step "consumer test against the installed packages"
sh /tmp/korvan/consumer/run.sh system /tmp/korvan/consumer-work || fail "consumer test"
rm -rf /tmp/korvan/consumer-work

step "removing the packages"
apt-get purge -y -qq libkorvan1 libkorvan-dev korvan-tools >/tmp/korvan/purge.log 2>&1 || {
  tail -n 30 /tmp/korvan/purge.log
  exit 1
}
apt-get autoremove --purge -y -qq >>/tmp/korvan/purge.log 2>&1
files >/tmp/korvan/after.txt
if diff -u /tmp/korvan/before.txt /tmp/korvan/after.txt >/tmp/korvan/left.diff; then
  echo "nothing left behind"
else
  cat /tmp/korvan/left.diff
  fail "the root differs after the packages were removed"
fi
for p in libkorvan1 libkorvan-dev korvan-tools; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^[a-z][^n]'; then fail "$p is still known to dpkg"; fi
done

step "done"
[ "$failed" -eq 0 ]
