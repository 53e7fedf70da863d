#!/usr/bin/env bash
# Builds the libraries of the release build from Debian's source packages, as static libraries
# with their headers and pkg-config files, for one Linux target: OpenSSL, nghttp2, utf8proc and
# a libcurl with only what envhatch uses (HTTP/1.1, HTTP/2, HTTPS, proxies, Unix sockets). The
# arm64 libraries are cross-built with Debian's aarch64-linux-gnu GCC by the same recipes.
# Prints the prefix that holds them on standard output.
#
# The prefix is $deps_cache/linux-<target>-<hash>, the hash taken over this script's commands
# (not its comments), the target, the versions of the sources and the compiler, so a changed
# recipe builds anew and an unchanged one is reused.
#
#   scripts/deps/native.sh [amd64|arm64]     (amd64 by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

target=${1:-amd64}
case $target in
  amd64) triple=x86_64-linux-gnu openssl_target=linux-x86_64 cross=() ;;
  arm64)
    triple=aarch64-linux-gnu openssl_target=linux-aarch64
    cross=(-DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/aarch64-linux-gnu.cmake")
    ;;
  *) deps_log "unknown target $target (amd64, arm64)"; exit 2 ;;
esac
cc=$triple-gcc
command -v "$cc" >/dev/null || {
  deps_log "$cc is missing: run scripts/bootstrap.sh release"
  exit 1
}

jobs=$(($(nproc) < 2 ? $(nproc) : 2))

openssl_src=$(deps_source openssl)
nghttp2_src=$(deps_source nghttp2)
curl_src=$(deps_source curl)
utf8proc_src=$(deps_source utf8proc)

recipe=$({
  grep -v -e '^ *#' -e '^ *$' "$here/native.sh"
  printf '%s\n' "${openssl_src##*/}" "${nghttp2_src##*/}" "${curl_src##*/}" "${utf8proc_src##*/}"
  echo "$target"
  "$cc" --version | head -n 1
} | sha256sum | cut -c 1-16)
prefix=$deps_cache/linux-$target-$recipe
work=$deps_cache/build/linux-$target-$recipe

# Two release builds at the same time take turns.
mkdir -p "$deps_cache/build"
exec 8>"$deps_cache/build/linux-$target-$recipe.lock"
flock 8

if [ -f "$prefix/.complete" ]; then
  deps_log "libraries of the $target release build: cached in $prefix"
  echo "$prefix"
  exit 0
fi

start=$SECONDS
deps_log "building the libraries of the $target release build into $prefix"
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
# Small code (the program's memory is mostly its mapped code; a single TLS handshake does not
# notice), position-independent so that the libraries link into a program of either kind, and
# sections per function, so that the linker can drop what envhatch never calls.
# No unwind tables: nothing unwinds through C code (no C++ exception passes these libraries), and
# they took 300 KB of the program. No path of the cache in the program's texts.
export CFLAGS="-Os -fPIC -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables \
-ffile-prefix-map=$deps_cache/="
export CC=$cc
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig

# OpenSSL reads no configuration file by itself (no-autoload-config), and its compiled-in
# directories are system ones: none of them points into the cache. Providers are built in
# (no-module) and it cannot load a shared object at all (no-dso): the program is linked fully
# statically, and nothing is loaded from a directory at run time. What TLS 1.2 and 1.3 with
# today's servers do not use is left out, as every algorithm of the built-in provider is
# linked into the program and paged in as it starts.
build_openssl() (
  rm -rf "$work/openssl"
  mkdir -p "$work/openssl"
  cd "$work/openssl"
  env -u CFLAGS -u CC "$openssl_src/Configure" "$openssl_target" CC="$cc" \
    --prefix="$prefix" --libdir=lib \
    --openssldir=/usr/lib/ssl no-shared no-module no-dso no-legacy no-tests no-autoload-config \
    no-engine no-async no-comp no-ssl3 no-dtls no-srtp no-srp no-ocsp no-ct no-cms no-ts \
    no-dsa no-ec2m no-gost no-sm2 no-sm3 no-sm4 no-aria no-bf no-camellia no-cast no-des \
    no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-rmd160 no-seed no-whirlpool no-blake2 \
    no-siphash no-scrypt no-ocb no-siv no-dh no-cmp no-rfc3779 no-nextprotoneg no-filenames \
    $CFLAGS >configure.log
  local dirs=(ENGINESDIR=/usr/lib/ssl/engines-3 MODULESDIR=/usr/lib/ssl/ossl-modules)
  make -j "$jobs" "${dirs[@]}" build_libs >build.log
  make "${dirs[@]}" install_dev >install.log
  rm -rf "$work/openssl"
)

build_nghttp2() (
  rm -rf "$work/nghttp2"
  cmake -S "$nghttp2_src" -B "$work/nghttp2" -G Ninja "${cross[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF >/dev/null
  cmake --build "$work/nghttp2" -j "$jobs" >/dev/null
  cmake --install "$work/nghttp2" >/dev/null
  rm -rf "$work/nghttp2"
)

build_utf8proc() (
  rm -rf "$work/utf8proc"
  cmake -S "$utf8proc_src" -B "$work/utf8proc" -G Ninja "${cross[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    >/dev/null
  cmake --build "$work/utf8proc" -j "$jobs" >/dev/null
  cmake --install "$work/utf8proc" >/dev/null
  rm -rf "$work/utf8proc"
)

# Debian's last two patches of curl make its GnuTLS and NSS flavours; its OpenSSL flavour is
# built without them. Its patches change configure.ac and Makefile.am, so the build files are
# made anew, as Debian's build does: once for every target, in the source cache.
curl_prepared() {
  local dir="$deps_cache/src/${curl_src##*/}-openssl"
  (
    flock 9
    if [ ! -f "$dir/.prepared" ]; then
      rm -rf "$dir"
      cp -a "$curl_src" "$dir"
      cd "$dir"
      patch -R -p1 -s <debian/patches/99_nss.patch
      patch -R -p1 -s <debian/patches/90_gnutls.patch
      ./buildconf >autoreconf.log 2>&1
      touch .prepared
    fi
  ) 9>"$deps_cache/src/.lock"
  echo "$dir"
}

# libcurl: only http and https, through proxies (CONNECT) and Unix sockets, HTTP/2 through
# nghttp2, TLS through OpenSSL, basic authentication (no Digest, NTLM or Kerberos). No bundle
# or directory of CA certificates is compiled in, and no fallback to OpenSSL's compiled-in
# store: envhatch names the trust anchors itself. The threaded resolver stays: it runs the C
# library's getaddrinfo (/etc/hosts and DNS; the program pins that) on a thread, so a slow name
# lookup still ends at the connect time-out, which a blocking lookup without signals would not.
build_curl() (
  local source
  source=$(curl_prepared)
  rm -rf "$work/curl"
  mkdir -p "$work"
  cp -a "$source" "$work/curl"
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
  rm -rf "$work/curl"
)

deps_step "$prefix/.stamp-openssl" "OpenSSL (${openssl_src##*/})" build_openssl
deps_step "$prefix/.stamp-nghttp2" "nghttp2 (${nghttp2_src##*/})" build_nghttp2
deps_step "$prefix/.stamp-utf8proc" "utf8proc (${utf8proc_src##*/})" build_utf8proc
deps_step "$prefix/.stamp-curl" "libcurl (${curl_src##*/})" build_curl
rm -rf "$work"
touch "$prefix/.complete"
deps_log "libraries of the $target release build: built in $((SECONDS - start)) s"
echo "$prefix"
