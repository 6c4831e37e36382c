#!/usr/bin/env bash
# Builds libuv, OpenSSL, http-parser, nghttp2 and googletest as static i686 Windows libraries from
# Debian's own source packages, into a cache folder outside the source tree that is reused while
# the versions do not change.  Prints the folder (the prefix to build against) as its last line.
# nghttp2 has a stamp of its own inside the folder: a folder made before it, or for another
# nghttp2 version, gets it added without building OpenSSL again.
# Usage: scripts/windows-deps.sh [JOBS]
set -euo pipefail
jobs=${1:-4}
host=i686-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
# Bump when the way the libraries are built changes, so that an old cache is not taken.
recipe=1
# The same for nghttp2 alone.
nghttp2_recipe=1

toolchain=$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-i686.cmake
cache_root=${PORTICO_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/portico-windows}
mkdir -p "$cache_root"

# Source versions apt offers, newest first.
versions_of() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V
}
gcc_version=$($cc -dumpversion)
gtest_version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || dpkg-query -W -f='${Version}' libgtest-dev)

# A cache is complete when its stamp exists; the first complete one for offered versions is taken.
find_cached() {
  local uv ssl hp key
  for uv in $(versions_of libuv1); do
    for ssl in $(versions_of openssl); do
      for hp in $(versions_of http-parser); do
        key="r$recipe-gcc$gcc_version-uv$uv-ssl$ssl-hp$hp-gtest$gtest_version"
        if [ -f "$cache_root/$key/.complete" ]; then
          echo "$cache_root/$key"
          return 0
        fi
      done
    done
  done
  return 1
}

nghttp2_stamp() { echo ".nghttp2-r$nghttp2_recipe-$1"; }

# Whether the folder holds nghttp2 of a version apt offers.
has_nghttp2() {
  local v
  for v in $(versions_of nghttp2); do
    [ -f "$1/$(nghttp2_stamp "$v")" ] && return 0
  done
  return 1
}

work=$(mktemp -d "$cache_root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# apt-get source of the newest upload can fail (a security upload's .dsc not yet reachable):
# take the next version offered then.
fetch() {
  local pkg=$1 v
  for v in $(versions_of "$pkg"); do
    if apt-get source --download-only "$pkg=$v" >fetch-$pkg.log 2>&1; then
      echo "$v"
      return 0
    fi
    echo "windows-deps: $pkg $v could not be fetched, trying an older version" >&2
  done
  echo "windows-deps: no source of $pkg could be fetched (are deb-src lines configured?)" >&2
  cat fetch-$pkg.log >&2
  return 1
}
fail() {
  echo "windows-deps: building $1 failed; the end of its log:" >&2
  tail -40 "$2" >&2
  exit 1
}

# The library alone (no programs, examples or bindings), static.  With both clock_gettime (from
# winpthreads) and GetTickCount64 present, nghttp2_time.c calls a helper it then leaves out: the
# monotonic clock is taken from GetTickCount64, the system's own.
build_nghttp2() {
  local dest=$1 v
  v=$(fetch nghttp2) || return 1
  dpkg-source -x --no-check nghttp2_"${v#*:}".dsc ng >/dev/null || return 1
  cmake -S ng -B ng-build -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DENABLE_FAILMALLOC=OFF -DHAVE_CLOCK_GETTIME=OFF >ng.log 2>&1 || return 1
  cmake --build ng-build --target nghttp2_static -j "$jobs" >>ng.log 2>&1 || return 1
  if grep -q 'warning:' ng.log; then
    echo "windows-deps: nghttp2 built with warnings" >>ng.log
    return 1
  fi
  # The files go in under temporary names and are renamed into place before the stamp that
  # names their version is made: a folder with the stamp always has them whole.
  mkdir -p "$dest/lib" "$dest/include" &&
    rm -rf "$dest/include/nghttp2.new" && mkdir "$dest/include/nghttp2.new" &&
    cp ng/lib/includes/nghttp2/nghttp2.h ng-build/lib/includes/nghttp2/nghttp2ver.h \
      "$dest/include/nghttp2.new/" &&
    cp ng-build/lib/libnghttp2.a "$dest/lib/libnghttp2.a.new" &&
    rm -f "$dest"/.nghttp2-* && rm -rf "$dest/include/nghttp2" &&
    mv "$dest/include/nghttp2.new" "$dest/include/nghttp2" &&
    mv "$dest/lib/libnghttp2.a.new" "$dest/lib/libnghttp2.a" || return 1
  touch "$dest/$(nghttp2_stamp "$v")"
}

if prefix=$(find_cached); then
  if ! has_nghttp2 "$prefix"; then
    echo "windows-deps: adding nghttp2 to the cached build in $prefix" >&2
    build_nghttp2 "$prefix" || fail nghttp2 ng.log
  fi
  echo "windows-deps: using the cached build in $prefix" >&2
  echo "$prefix"
  exit 0
fi

uv_v=$(fetch libuv1)
ssl_v=$(fetch openssl)
hp_v=$(fetch http-parser)
key="r$recipe-gcc$gcc_version-uv$uv_v-ssl$ssl_v-hp$hp_v-gtest$gtest_version"
prefix="$cache_root/$key"
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib"
echo "windows-deps: building $key" >&2

dpkg-source -x --no-check libuv1_"${uv_v#*:}".dsc uv >/dev/null
dpkg-source -x --no-check openssl_"${ssl_v#*:}".dsc ossl >/dev/null
dpkg-source -x --no-check http-parser_"${hp_v#*:}".dsc hp >/dev/null


build_uv() {
  cmake -S uv -B uv-build -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF -DBUILD_TESTING=OFF >uv.log 2>&1
  cmake --build uv-build --target uv_a -j "$jobs" >>uv.log 2>&1
  cp uv-build/libuv_a.a "$stage/lib/libuv.a"
  cp -r uv/include/. "$stage/include/"
}

build_openssl() {
  # Debian's patch that makes the x86 assembly position-independent emits ELF-only relocations a
  # COFF object cannot hold: take it back out, keep the others.
  (cd ossl && patch -R -p1 -s <debian/patches/pic.patch)
  (cd ossl && CC=gcc-posix CXX=g++-posix ./Configure mingw no-shared no-tests \
     --cross-compile-prefix=$host- --prefix="$stage" --libdir=lib >../ossl.log 2>&1 &&
   make -j "$jobs" build_libs >>../ossl.log 2>&1 && make install_dev >>../ossl.log 2>&1)
}

build_http_parser() {
  $cc -O2 -DHTTP_PARSER_STRICT=0 -c hp/http_parser.c -o hp/http_parser.o
  $host-ar rcs "$stage/lib/libhttp_parser.a" hp/http_parser.o
  cp hp/http_parser.h "$stage/include/"
}

# googletest from the sources Debian's libgtest-dev ships.
build_gtest() {
  cmake -S /usr/src/googletest -B gtest-build -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF \
    -DCMAKE_INSTALL_PREFIX="$stage" >gtest.log 2>&1
  cmake --build gtest-build -j "$jobs" >>gtest.log 2>&1
  cmake --install gtest-build >>gtest.log 2>&1
}

build_uv || fail libuv uv.log
build_http_parser || fail http-parser /dev/null
build_gtest || fail googletest gtest.log
build_openssl || fail OpenSSL ossl.log
build_nghttp2 "$stage" || fail nghttp2 ng.log

rm -rf "$prefix"
mv "$stage" "$prefix"
touch "$prefix/.complete"
echo "windows-deps: built into $prefix" >&2
echo "$prefix"
