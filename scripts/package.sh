#!/bin/sh
# Builds the Debian packages libkorvan1, libkorvan-dev and korvan-tools from
# debian/ with the Debian tools, and checks them with lintian (no errors
# allowed). The packages land in build-deb/.
#
#   sh scripts/package.sh
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh packaging
top="$(pwd)"
out="$top/build-deb"
version="$(dpkg-parsechangelog -S Version)"
src="$out/libkorvan-$version"

# The package is built from a copy of the source tree (build folders and
# git data left out): dpkg-buildpackage writes its results next to the tree
# it builds.
rm -rf "$out"
mkdir -p "$src"
tar -C "$top" --exclude='./build*' --exclude=./.git --exclude=./.cache -cf - . | tar -C "$src" -xf -

jobs="$(nproc)"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) || {
  tail -n 60 "$out/build.log"
  echo "package.sh: dpkg-buildpackage failed (whole log: $out/build.log)" >&2
  exit 1
}
rm -rf "$src"

changes="$(ls "$out"/*.changes)"
echo "lintian:"
lintian --fail-on error --display-info "$changes" || {
  echo "package.sh: lintian reports errors" >&2
  exit 1
}
echo "packages:"
ls -1 "$out"/*.deb
