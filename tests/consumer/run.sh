#!/bin/sh
# Consumer test: builds a small C and a small C++ program against an
# installed libkorvan, once through pkg-config and once through the CMake
# package, and runs all four against the virtual reader through the
# installed korvan-virtual. Also checks the installed launcher's photo
# library stand-in: used when no other photo library is found, never ahead
# of one.
#
#   sh run.sh staged BUILD_DIR WORK_DIR
#       installs BUILD_DIR with DESTDIR=WORK_DIR/stage and --prefix /usr
#       (whatever prefix the tree was configured with) and uses that copy
#   sh run.sh system WORK_DIR
#       uses what is installed on the system (the Debian packages)
#
# Prints "N passed, N failed" at the end; exits non-zero on any failure.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
mode="${1:-}"
case "$mode" in
staged)
  [ $# -eq 3 ] || { echo "usage: $0 staged BUILD_DIR WORK_DIR" >&2; exit 2; }
  build="$(cd "$2" && pwd)"
  work="$3"
  ;;
system)
  [ $# -eq 2 ] || { echo "usage: $0 system WORK_DIR" >&2; exit 2; }
  work="$2"
  ;;
*)
  echo "usage: $0 staged BUILD_DIR WORK_DIR | system WORK_DIR" >&2
  exit 2
  ;;
esac

rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
# The library writes its files (the photo bitmap, the message file) into the
# current folder.
cd "$work"
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; }
# has FILE TEXT WHAT: FILE holds the line TEXT.
has() {
  if grep -qxF -- "$2" "$1"; then ok "$3"; else fail "$3: no line \"$2\" in:"; sed 's/^/    /' "$1"; fi
}

CC="${CC:-cc}"
CXX="${CXX:-c++}"
if [ "$mode" = staged ]; then
  stage="$work/stage"
  DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$work/install.log"
  pcdir="$(dirname "$(find "$stage" -name korvan.pc | head -n 1)")"
  libdir="$(dirname "$pcdir")"
  bindir="$stage/usr/bin"
  # Only the staged copy: neither the system's pkg-config files nor its
  # CMake packages may answer.
  PKG_CONFIG_LIBDIR="$pcdir"
  export PKG_CONFIG_LIBDIR
  LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export LD_LIBRARY_PATH
  cmake_prefix="-DCMAKE_PREFIX_PATH=$stage/usr"
  expect_root="$stage/usr"
else
  bindir="$(dirname "$(command -v korvan-virtual)")"
  cmake_prefix=""
  expect_root="/usr"
fi
launcher="$bindir/korvan-virtual"

# ---- the pkg-config file names the installed header and library
includedir="$(pkg-config --variable=includedir korvan)"
libdir_pc="$(pkg-config --variable=libdir korvan)"
if [ -f "$includedir/korvan.h" ] && [ "$(cd "$includedir" && pwd -P)" = "$(cd "$expect_root/include" && pwd -P)" ]; then
  ok "pkg-config includedir is the installed include folder"
else
  fail "pkg-config includedir $includedir"
fi
if [ -e "$libdir_pc/libkorvan.so" ]; then ok "pkg-config libdir holds libkorvan.so"; else fail "pkg-config libdir $libdir_pc"; fi
if pkg-config --atleast-version=1.0 korvan; then
  ok "pkg-config version $(pkg-config --modversion korvan) is at least 1.0"
else
  fail "pkg-config version $(pkg-config --modversion korvan)"
fi

# ---- build through pkg-config
mkdir -p "$work/pc"
# shellcheck disable=SC2046
if $CC -std=c11 -Wall -Wextra -Werror -o "$work/pc/consumer_c" "$here/consumer.c" $(pkg-config --cflags --libs korvan) &&
  $CXX -std=c++17 -Wall -Wextra -Werror -o "$work/pc/consumer_cxx" "$here/consumer.cpp" $(pkg-config --cflags --libs korvan); then
  ok "C and C++ programs build through pkg-config"
else
  fail "build through pkg-config"
fi

# ---- build through the CMake package
if cmake -S "$here/project" -B "$work/cmake" $cmake_prefix -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  ok "C and C++ programs build through find_package(korvan 1.0)"
else
  fail "build through the CMake package:"
  sed 's/^/    /' "$work/cmake.log"
fi
korvan_dir="$(sed -n 's/^korvan_DIR:PATH=//p' "$work/cmake/CMakeCache.txt" 2>/dev/null || true)"
case "$(cd "$korvan_dir" 2>/dev/null && pwd -P)" in
"$(cd "$expect_root" && pwd -P)"/*) ok "the CMake package found is the installed one ($korvan_dir)" ;;
*) fail "the CMake package found is $korvan_dir, not under $expect_root" ;;
esac

# ---- run them against the virtual reader
for dir in pc cmake; do
  for prog in consumer_c consumer_cxx; do
    [ -x "$work/$dir/$prog" ] || { fail "$dir/$prog was not built"; continue; }
    loaded="$(ldd "$work/$dir/$prog" | sed -n 's/^.*libkorvan\.so\.1 => \(.*\) (0x.*$/\1/p')"
    case "$(readlink -f "$loaded")" in
    "$(cd "$expect_root" && pwd -P)"/*) ok "$dir/$prog loads the installed libkorvan ($loaded)" ;;
    *) fail "$dir/$prog loads libkorvan from '$loaded', not from $expect_root" ;;
    esac
  done
  out="$work/$dir/c.out"
  if "$launcher" --set serial=CONSUMER-0001 "$work/$dir/consumer_c" >"$out" 2>&1; then
    ok "$dir/consumer_c runs"
  else
    fail "$dir/consumer_c exits with $?"
  fi
  has "$out" "serial: CONSUMER-0001 (0)" "$dir/consumer_c reads the serial number"
  # The answer is the card's FCI: template 6F holding the DF name (84) selected.
  has "$out" "select: 6F0D840BA0000000994B4F5256414E9000 (0)" "$dir/consumer_c selects the application on the contact card"
  out="$work/$dir/cxx.out"
  if "$launcher" --set version=CONSUMER-V1 "$work/$dir/consumer_cxx" >"$out" 2>&1; then
    ok "$dir/consumer_cxx runs"
  else
    fail "$dir/consumer_cxx exits with $?"
  fi
  has "$out" "version: CONSUMER-V1 (0)" "$dir/consumer_cxx reads the reader's version"
  has "$out" "name: 李明华 (0)" "$dir/consumer_cxx reads the identity card"
done

# ---- the installed tools
out="$work/info.out"
if "$launcher" --set serial=CONSUMER-0002 korvan info >"$out" 2>&1; then ok "korvan-virtual korvan info"; else fail "korvan-virtual korvan info exits with $?"; fi
has "$out" "serial:  CONSUMER-0002" "korvan info prints the serial number"
"$bindir/korvan" --version >"$work/version.out" 2>&1 || true
version_line="$(sed -n 2p "$work/version.out")"
case "$version_line" in
"libkorvan 1."*" $(cd "$expect_root" && pwd -P)/"*) ok "korvan --version names the installed library: $version_line" ;;
*) fail "korvan --version: $(cat "$work/version.out")" ;;
esac

# ---- the photo-library stand-in: found by programs under the launcher...
photo="$work/photo.bmp"
"$launcher" korvan idcard --photo "$photo" >"$work/photo.out" 2>&1 || true
# A 102 x 126 bitmap of 24 bits: 54 header bytes, rows padded to 308 bytes.
if [ "$(head -c 2 "$photo" 2>/dev/null)" = BM ] && [ "$(wc -c <"$photo")" -eq $((54 + 308 * 126)) ]; then
  ok "the photo-library stand-in expands the sample card's photo"
else
  fail "no 102 x 126 bitmap from the stand-in:"
  sed 's/^/    /' "$work/photo.out"
fi
# ... and at the end of the search
standin_dir="$(readlink -f "$libdir_pc/korvan")"
# The library path a program gets under the launcher, one folder a line,
# links resolved.
library_path() {
  "$launcher" sh -c 'printf "%s\n" "$LD_LIBRARY_PATH"' 2>/dev/null | tr ':' '\n' | while read -r d; do
    [ -n "$d" ] && readlink -f "$d"
  done
}
library_path >"$work/path.out"
if [ "$(tail -n 1 "$work/path.out")" = "$standin_dir" ]; then
  ok "the stand-in's folder comes last in the program's library path"
else
  fail "the stand-in's folder $standin_dir is not last in: $(cat "$work/path.out")"
fi
# ... but never ahead of another photo library.
mkdir -p "$work/realphoto"
cat >"$work/realphoto/wlt.cpp" <<'EOF'
// A photo library of another origin: writes a bitmap file that says so.
#include <cstring>
int Unpack_Data(unsigned char*, int, unsigned char* bmp, int* bmp_len) {
  std::memcpy(bmp, "BM another photo library", 24);
  *bmp_len = 24;
  return 1;
}
EOF
$CXX -shared -fPIC -o "$work/realphoto/libwlt.so" "$work/realphoto/wlt.cpp"
photo2="$work/photo2.bmp"
LD_LIBRARY_PATH="$work/realphoto${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  "$launcher" korvan idcard --photo "$photo2" >"$work/photo2.out" 2>&1 || true
if [ "$(cat "$photo2" 2>/dev/null)" = "BM another photo library" ]; then
  ok "another photo library on the search path wins over the stand-in"
else
  fail "the stand-in was used ahead of another photo library:"
  sed 's/^/    /' "$work/photo2.out"
fi
LD_LIBRARY_PATH="$work/realphoto${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" library_path >"$work/path2.out"
if grep -qxF "$standin_dir" "$work/path2.out"; then
  fail "the stand-in's folder is added although a photo library is found: $(cat "$work/path2.out")"
else
  ok "no stand-in folder when a photo library is found"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
