#!/usr/bin/env bash
# Builds the libraries that envhatch links statically, for one target, from the Debian source
# packages pinned in scripts/deps/versions, into a prefix in the dependency cache, and prints
# that prefix on standard output. A second run finds them built and takes a moment.
#
#   scripts/deps/build-libraries.sh amd64  the release build's, for Linux
#   scripts/deps/build-libraries.sh arm64  the same, cross-built with Debian's aarch64-linux-gnu GCC
#   scripts/deps/build-libraries.sh mingw  the Windows program's, with Debian's MinGW-w64 (posix
#                                          threads)
#
# Every target gets static OpenSSL, nghttp2, utf8proc and a libcurl with only what envhatch
# uses (HTTP/1.1, HTTP/2, HTTPS through OpenSSL, proxies, Unix sockets; no LDAP, FTP, SSH, RTMP,
# IDN, Kerberos, compression or PSL), with their headers and pkg-config files; Windows also
# GoogleTest, and RapidJSON's headers. Each library has one recipe below; what differs between
# the targets is spelled out inside it. The prefix is $deps_cache/<system>-<key>, the key made
# by deps_key (common.sh), so a changed recipe, source or compiler builds anew and an unchanged
# one is reused.
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

target=${1-}
case $target in
  amd64 | arm64)
    system=linux-$target
    bootstrap=release
    build_type=MinSizeRel
    ;;
  mingw)
    system=windows-amd64
    bootstrap=windows
    build_type=Release
    ;;
  *)
    deps_log "usage: scripts/deps/build-libraries.sh amd64|arm64|mingw"
    exit 2
    ;;
esac
case $target in
  amd64) triple=x86_64-linux-gnu openssl_target=linux-x86_64 toolchain= ;;
  arm64)
    triple=aarch64-linux-gnu openssl_target=linux-aarch64
    toolchain=$here/../../cmake/toolchains/aarch64-linux-gnu.cmake
    ;;
  mingw)
    triple=x86_64-w64-mingw32 openssl_target=mingw64
    toolchain=$here/../../cmake/toolchains/mingw-w64-x86_64.cmake
    ;;
esac
cc=$triple-gcc
compilers=("$cc")
if [ "$target" = mingw ]; then
  cc=$triple-gcc-posix
  compilers=("$cc" "$triple-g++-posix")
fi
gtest_src=/usr/src/googletest
rapidjson_include=/usr/include/rapidjson

for tool in "${compilers[@]}" cmake ninja perl make curl dpkg-source; do
  command -v "$tool" >/dev/null || deps_fail "$tool is missing: run scripts/bootstrap.sh $bootstrap"
done
jobs=$(($(nproc) < 2 ? $(nproc) : 2))

# The toolchain files are not part of the key: they name the compilers, which are.
key_files=()
for tool in "${compilers[@]}"; do key_files+=("$(command -v "$tool")"); done
if [ "$target" = mingw ]; then key_files+=("$gtest_src"); fi
key=$(deps_key "$target" "${key_files[@]}")
prefix=$deps_cache/$system-$key
work=$deps_cache/build/$system-$key

# Two builds of the same target at the same time take turns.
mkdir -p "$deps_cache/build"
exec 8>"$work.lock"
flock 8

if [ -f "$prefix/.complete" ]; then
  deps_log "libraries for $target: cached in $prefix"
  echo "$prefix"
  exit 0
fi

start=$SECONDS
deps_log "building the libraries for $target into $prefix"
deps_sources openssl nghttp2 curl utf8proc
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"

if [ "$target" != mingw ]; then
  # Small code (the program's memory is mostly its mapped code; a single TLS handshake does
  # not notice), position-independent so that the libraries link into a program of either
  # kind, and sections per function, so that the linker can drop what envhatch never calls.
  # No unwind tables: nothing unwinds through C code (no C++ exception passes these
  # libraries), and they took 300 KB of the program. No path of the cache in the program's
  # texts.
  export CFLAGS="-Os -fPIC -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables \
-ffile-prefix-map=$deps_cache/="
  export CC=$cc
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
fi

# A CMake build of a library outside its source: build_with_cmake SOURCE NAME ARGS...
cmake_target=(-DCMAKE_BUILD_TYPE="$build_type")
if [ -n "$toolchain" ]; then cmake_target+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain"); fi
if [ "$target" = mingw ]; then
  # CMake's own Release flags, and no path of the cache in the program's texts (nghttp2 keeps
  # its assertions, libcurl names its source files).
  cmake_target+=(-DENVHATCH_MINGW_PREFIX="$prefix"
    "-DCMAKE_C_FLAGS_RELEASE=-O3 -DNDEBUG -ffile-prefix-map=$deps_cache/=")
fi
build_with_cmake() {
  rm -rf "${work:?}/$2"
  cmake -S "$1" -B "$work/$2" -G Ninja "${cmake_target[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "${@:3}" >/dev/null
  cmake --build "$work/$2" -j "$jobs" >/dev/null
  cmake --install "$work/$2" >/dev/null
  rm -rf "${work:?}/$2"
}

# OpenSSL builds outside its source, which stays untouched for the other targets. It reads no
# configuration file by itself (no-autoload-config) and cannot load a shared object at all
# (no-dso): the program is linked statically, and nothing is loaded from a directory at run
# time.
#
# Linux: providers are built in (no-module), and the compiled-in directories are system ones:
# none of them points into the cache. What TLS 1.2 and 1.3 with today's servers do not use is
# left out, as every algorithm of the built-in provider is linked into the program and paged in
# as it starts.
#
# Windows: the compiled-in directories are those of an installed OpenSSL for Windows, under
# Program Files, where only administrators create anything; a path of the build machine would
# name a directory on the program's drive that any user may create and fill with an
# openssl.cnf. They are given to make, as OpenSSL's Configure, running on Linux, would take a
# drive path for a relative one. Nothing reads them: no configuration is loaded, no module can
# be loaded, libcurl has no fallback to OpenSSL's default store, and envhatch names its trust
# anchors itself.
build_openssl() (
  rm -rf "$work/openssl"
  mkdir -p "$work/openssl"
  cd "$work/openssl"
  if [ "$target" = mingw ]; then
    "${deps_src[openssl]}/Configure" mingw64 --cross-compile-prefix="$triple-" CC=gcc-posix \
      --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-autoload-config no-engine no-dso no-legacy >configure.log
    local dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
      "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
      "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
    make -j"$jobs" "${dirs[@]}" build_libs >build.log 2>&1
    make "${dirs[@]}" install_dev >install.log
  else
    local cflags
    read -ra cflags <<<"$CFLAGS"
    env -u CFLAGS -u CC "${deps_src[openssl]}/Configure" "$openssl_target" CC="$cc" \
      --prefix="$prefix" --libdir=lib \
      --openssldir=/usr/lib/ssl no-shared no-module no-dso no-legacy no-tests no-autoload-config \
      no-engine no-async no-comp no-ssl3 no-dtls no-srtp no-srp no-ocsp no-ct no-cms no-ts \
      no-dsa no-ec2m no-gost no-sm2 no-sm3 no-sm4 no-aria no-bf no-camellia no-cast no-des \
      no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-rmd160 no-seed no-whirlpool no-blake2 \
      no-siphash no-scrypt no-ocb no-siv no-dh no-cmp no-rfc3779 no-nextprotoneg no-filenames \
      "${cflags[@]}" >configure.log
    local dirs=(ENGINESDIR=/usr/lib/ssl/engines-3 MODULESDIR=/usr/lib/ssl/ossl-modules)
    make -j "$jobs" "${dirs[@]}" build_libs >build.log
    make "${dirs[@]}" install_dev >install.log
  fi
  rm -rf "$work/openssl"
)

# With both clock_gettime (winpthreads) and GetTickCount64 found, nghttp2 1.52 calls a
# function that it then leaves out: on Windows the Windows clock alone is used.
build_nghttp2() {
  local only=()
  if [ "$target" = mingw ]; then only=(-DHAVE_CLOCK_GETTIME=0); fi
  build_with_cmake "${deps_src[nghttp2]}" nghttp2 -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF \
    -DWITH_JEMALLOC=OFF "${only[@]}"
}

build_utf8proc() {
  build_with_cmake "${deps_src[utf8proc]}" utf8proc -DUTF8PROC_INSTALL=ON \
    -DUTF8PROC_ENABLE_TESTING=OFF
}

# libcurl: only http and https, through proxies (CONNECT) and Unix sockets, HTTP/2 through
# nghttp2, TLS through OpenSSL, basic authentication (no Digest, NTLM or Kerberos). No bundle
# or directory of CA certificates is compiled in, and no fallback to OpenSSL's compiled-in
# store: envhatch names the trust anchors itself (on Windows the ROOT store by default), and a
# path of the build machine means nothing where the program runs. The threaded resolver stays:
# it runs the C library's getaddrinfo on a thread, so a slow name lookup still ends at the
# connect time-out, which a blocking lookup without signals would not.
#
# Linux builds it with curl's configure script, Windows with its CMake files.
build_curl() {
  if [ "$target" = mingw ]; then
    build_with_cmake "${deps_src[curl]}" curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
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
    return
  fi
  curl_prepare
  rm -rf "$work/curl"
  mkdir -p "$work"
  cp -a "$curl_prepared" "$work/curl"
  (
    cd "$work/curl"
    ./configure --host="$triple" --prefix="$prefix" --disable-shared --enable-static --with-pic \
      --with-openssl="$prefix" --with-nghttp2="$prefix" --disable-openssl-auto-load-config \
      --without-ca-bundle --without-ca-path --without-ca-fallback \
      --enable-http --enable-proxy --enable-unix-sockets --enable-ipv6 \
      --enable-threaded-resolver --disable-ares \
      --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
      --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
      --disable-gopher --disable-mqtt --disable-manual --disable-libcurl-option \
      --disable-crypto-auth --disable-ntlm --disable-ntlm-wb --disable-tls-srp --disable-doh \
      --disable-cookies --disable-hsts --disable-alt-svc --disable-netrc --disable-mime \
      --disable-websockets --disable-get-easy-options --disable-headers-api \
      --disable-progress-meter --disable-dnsshuffle \
      --without-libssh2 --without-libssh --without-wolfssh --without-librtmp --without-libidn2 \
      --without-zlib --without-brotli --without-zstd --without-gssapi --without-libpsl \
      --without-libgsasl --without-hyper --without-nghttp3 --without-ngtcp2 --without-quiche \
      --without-msh3 >configure.log
    make -C lib -j "$jobs" >build.log
    make -C lib install >install.log
    make -C include install >>install.log
    make install-pkgconfigDATA >>install.log
  )
  rm -rf "$work/curl"
}

# Debian's last two patches of curl make its GnuTLS and NSS flavours; its OpenSSL flavour is
# built without them. They change configure.ac and Makefile.am, so the build files are made
# anew, as Debian's build does: once for all Linux targets, in the source cache. Sets
# curl_prepared to that tree.
curl_prepare() {
  curl_prepared=${deps_src[curl]}-openssl
  (
    flock 9
    local checked
    checked=$(cat "${deps_src[curl]}/.checked")
    if [ "$(cat "$curl_prepared/.prepared" 2>/dev/null)" != "$checked" ]; then
      rm -rf "$curl_prepared"
      cp -a "${deps_src[curl]}" "$curl_prepared"
      cd "$curl_prepared"
      patch -R -p1 -s <debian/patches/99_nss.patch
      patch -R -p1 -s <debian/patches/90_gnutls.patch
      ./buildconf >autoreconf.log 2>&1
      echo "$checked" >.prepared
    fi
  ) 9>"$deps_trees/.lock"
}

build_gtest() {
  build_with_cmake "$gtest_src" googletest -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF
}

# The libraries' own pkg-config files name shared libraries or miss the defines that a static
# Windows link needs; these name exactly what envhatch links. RapidJSON is header-only:
# Debian's headers, reached through the prefix so that no host include directory is searched
# by the cross compiler.
write_windows_pkgconfig() {
  local curl_version utf8proc_version
  curl_version=$(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"/\1/p' "$prefix/include/curl/curlver.h")
  utf8proc_version=$(basename "${deps_src[utf8proc]}" | sed 's/^utf8proc-//; s/-.*//')
  cat >"$prefix/lib/pkgconfig/libcurl.pc" <<PC
prefix=$prefix
Name: libcurl
Description: libcurl, static, for envhatch
Version: $curl_version
Cflags: -I\${prefix}/include -DCURL_STATICLIB -DNGHTTP2_STATICLIB
Libs: -L\${prefix}/lib -lcurl -lnghttp2 -lssl -lcrypto -lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32
PC
  cat >"$prefix/lib/pkgconfig/libutf8proc.pc" <<PC
prefix=$prefix
Name: libutf8proc
Description: utf8proc, static, for envhatch
Version: $utf8proc_version
Cflags: -I\${prefix}/include -DUTF8PROC_STATIC
Libs: -L\${prefix}/lib -lutf8proc
PC
  ln -sfn "$rapidjson_include" "$prefix/include/rapidjson"
}

deps_step "$prefix/.stamp-openssl" "OpenSSL $(basename "${deps_src[openssl]}") for $target" \
  build_openssl
deps_step "$prefix/.stamp-nghttp2" "nghttp2 $(basename "${deps_src[nghttp2]}") for $target" \
  build_nghttp2
deps_step "$prefix/.stamp-utf8proc" "utf8proc $(basename "${deps_src[utf8proc]}") for $target" \
  build_utf8proc
deps_step "$prefix/.stamp-curl" "libcurl $(basename "${deps_src[curl]}") for $target" build_curl
if [ "$target" = mingw ]; then
  deps_step "$prefix/.stamp-googletest" "GoogleTest for $target" build_gtest
  deps_step "$prefix/.stamp-pkgconfig" "pkg-config files for $target" write_windows_pkgconfig
fi
rm -rf "$work"
touch "$prefix/.complete"
deps_log "libraries for $target: built in $((SECONDS - start)) s"
echo "$prefix"
