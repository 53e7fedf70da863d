#!/usr/bin/env bash
# Cross-builds the libraries of the Windows program with Debian's MinGW-w64 (posix threads),
# from Debian's source packages, into one prefix in the dependency cache, and prints that
# prefix. A second run finds everything built and takes seconds.
#
#   prefix=$(scripts/deps/mingw.sh)
#
# The prefix holds static OpenSSL, nghttp2, a lean libcurl (HTTP and HTTPS through OpenSSL,
# HTTP/2, proxies; nothing else: no LDAP, FTP, SSH, RTMP, IDN, Kerberos, compression or PSL),
# utf8proc and GoogleTest, pkg-config files that link them statically, and RapidJSON's headers.
# Its name carries a hash of this recipe and the source versions, so a change builds anew.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
toolchain=$here/../../cmake/mingw-w64-x86_64.cmake
jobs=2

openssl_src=$(deps_source openssl)
nghttp2_src=$(deps_source nghttp2)
curl_src=$(deps_source curl)
utf8proc_src=$(deps_source utf8proc)
gtest_src=/usr/src/googletest
rapidjson_include=/usr/include/rapidjson

# The toolchain file is not part of the hash: it names the compilers, which are.
recipe=$(
  {
    cat "$0"
    basename -a "$openssl_src" "$nghttp2_src" "$curl_src" "$utf8proc_src"
    dpkg-query -W -f='${Version}\n' googletest g++-mingw-w64-x86-64-posix \
      gcc-mingw-w64-x86-64-posix
  } | sha256sum | cut -c1-12
)
prefix=$deps_cache/mingw-$recipe
work=$deps_cache/build/mingw-$recipe
started=$SECONDS

# Two builds at the same time take turns.
mkdir -p "$deps_cache/build"
exec 8>"$deps_cache/build/mingw-$recipe.lock"
flock 8

# OpenSSL builds outside its source, which stays untouched for the native build beside it.
# no-autoload-config: no configuration file is read at all. The directory compiled in stays
# OpenSSL's default under Program Files, which only administrators can write; a directory of
# the build machine would name one that any user may create on the drive.
build_openssl() {
  rm -rf "$work/openssl"
  mkdir -p "$work/openssl"
  (cd "$work/openssl" &&
    "$openssl_src/Configure" mingw64 --cross-compile-prefix="$triple-" CC=gcc-posix \
      --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-autoload-config no-engine no-dso no-legacy >configure.log &&
    make -j"$jobs" build_libs >build.log 2>&1 &&
    make install_dev >install.log)
}

# A CMake build of a library outside its source.
cmake_cross() {
  rm -rf "$2"
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DENVHATCH_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    "${@:3}" >/dev/null
  cmake --build "$2" -j "$jobs" >/dev/null
  cmake --install "$2" >/dev/null
}

# With both clock_gettime (winpthreads) and GetTickCount64 found, nghttp2 1.52 calls a
# function that it then leaves out; the Windows clock alone is used.
build_nghttp2() {
  cmake_cross "$nghttp2_src" "$work/nghttp2" -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0
}

build_curl() {
  # No CA bundle or directory is compiled in: the program gives libcurl its trust anchors
  # (the Windows ROOT store by default), and a path of the build machine means nothing there.
  cmake_cross "$curl_src" "$work/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
    -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_NTLM=ON \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON \
    -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON -DENABLE_UNIX_SOCKETS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF -DENABLE_MANUAL=OFF \
    -DPICKY_COMPILER=OFF
}

build_utf8proc() {
  cmake_cross "$utf8proc_src" "$work/utf8proc" -DUTF8PROC_INSTALL=ON \
    -DUTF8PROC_ENABLE_TESTING=OFF
}

build_gtest() {
  cmake_cross "$gtest_src" "$work/googletest" -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF
}

# The libraries' own pkg-config files name shared libraries or miss the defines that a static
# Windows link needs; these name exactly what envhatch links.
write_pkgconfig() {
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/libcurl.pc" <<PC
prefix=$prefix
Name: libcurl
Description: libcurl, static, for envhatch
Version: $(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"/\1/p' "$prefix/include/curl/curlver.h")
Cflags: -I\${prefix}/include -DCURL_STATICLIB -DNGHTTP2_STATICLIB
Libs: -L\${prefix}/lib -lcurl -lnghttp2 -lssl -lcrypto -lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32
PC
  cat >"$prefix/lib/pkgconfig/libutf8proc.pc" <<PC
prefix=$prefix
Name: libutf8proc
Description: utf8proc, static, for envhatch
Version: $(basename "$utf8proc_src" | sed 's/^utf8proc-//; s/-.*//')
Cflags: -I\${prefix}/include -DUTF8PROC_STATIC
Libs: -L\${prefix}/lib -lutf8proc
PC
  # Header-only: Debian's headers, reached through the prefix so that no host include
  # directory is searched by the cross compiler.
  ln -sfn "$rapidjson_include" "$prefix/include/rapidjson"
}

for tool in "$cc" "$cxx" cmake ninja perl make; do
  command -v "$tool" >/dev/null || {
    deps_log "$tool is missing: run scripts/bootstrap.sh windows"
    exit 1
  }
done

stamps=$prefix/.stamps
deps_step "$stamps/openssl" "OpenSSL for Windows" build_openssl
deps_step "$stamps/nghttp2" "nghttp2 for Windows" build_nghttp2
deps_step "$stamps/curl" "libcurl for Windows" build_curl
deps_step "$stamps/utf8proc" "utf8proc for Windows" build_utf8proc
deps_step "$stamps/googletest" "GoogleTest for Windows" build_gtest
deps_step "$stamps/pkgconfig" "pkg-config files for Windows" write_pkgconfig
if [ -d "$work" ]; then
  rm -rf "$work"
  deps_log "Windows libraries ready in $((SECONDS - started)) s: $prefix"
fi
# Builds of an older recipe are of no more use.
for old in "$deps_cache"/mingw-*; do
  if [ "$old" != "$prefix" ]; then rm -rf "$old"; fi
done
echo "$prefix"
