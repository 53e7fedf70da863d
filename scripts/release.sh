#!/usr/bin/env bash
# Builds the release: fully static envhatch programs for Linux on amd64 and arm64 (the C
# library linked in too, so they run on any distribution and in an empty root), their Debian
# packages, the Windows program (cross-built with MinGW-w64) in a zip, and leaves them in dist/
# with the licence texts of what is linked in, an SPDX document per program, the build
# information a rebuild needs, an OCI image per Linux architecture, and SHA256SUMS. libcurl
# (only what envhatch uses), OpenSSL, nghttp2 and utf8proc are built from Debian's source
# packages once per target, into a cache outside the repository
# (scripts/deps/build-libraries.sh).
#
#   scripts/release.sh          build (the CMake presets "release", "release-arm64" and
#                               "release-windows")
#   scripts/release.sh --check  build, then: every test against the amd64 program, the
#                               end-to-end suite against the arm64 one under qemu-user, the
#                               static checks (packaging/check_static.py: strace, empty roots,
#                               Debian 11 and 13 roots), a second amd64 and Windows build
#                               elsewhere that must give the bytes and packages of the build
#                               information, the packages (installed with dpkg and removed
#                               again for amd64; as root, or through sudo; the amd64 package
#                               packed once more under umask 0000 and the mode and owner of
#                               every entry checked), and dist/ (packaging/check-release.sh:
#                               the zip, the SPDX documents through a JSON Schema validator,
#                               signatures made with throwaway keys, the OCI images run)
#
# Signing, when keys are given (none is ever kept in the repository):
#   ENVHATCH_SIGNING_KEY          a minisign secret key file: SHA256SUMS.minisig
#   ENVHATCH_AUTHENTICODE_CERT    a certificate (PEM) and its private key (PEM): the Windows
#   ENVHATCH_AUTHENTICODE_KEY     program is signed with osslsigncode before it is zipped
set -euo pipefail
cd "$(dirname "$0")/.."
# What is built and packed does not depend on the umask of whoever runs this; the package's
# modes are set by the build (cmake/Package.cmake), and the check shows they hold without it.
umask 0022
# The compiler is handed the paths CMake gives: a compiler cache may keep its work
# (CMAKE_CXX_COMPILER_LAUNCHER) but not make paths relative, which would change the bytes.
unset CCACHE_BASEDIR CCACHE_NOHASHDIR

check=0
case ${1-} in
  "") ;;
  --check) check=1 ;;
  -h | --help) sed -n '2,26s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "release: unknown option $1" >&2; exit 2 ;;
esac

log() { echo "release: $*" >&2; }
start=$SECONDS
[ "$check" -eq 0 ] || echo "== release build =="

scripts/bootstrap.sh release windows
if ! command -v help2man >/dev/null; then
  log "help2man is needed for the manual page"
  exit 1
fi

# The project's one version, and the commit's time for every time stamp of the build.
version=$(sed -n 's/^project(envhatch VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "${SOURCE_DATE_EPOCH-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH

# The Debian roots of the check are made (once, cached) while the libraries build.
roots_pid=
if [ "$check" -eq 1 ] && [ "$(id -u)" -eq 0 ]; then
  mkdir -p build-release
  scripts/deps/roots.sh bullseye trixie >build-release/roots.list 2>build-release/roots.log &
  roots_pid=$!
fi

# Builds one preset: configure (afresh when the libraries' prefix changed: found libraries are
# cached), build, package. A cross build's programs (manual page, completions) run under
# qemu-user.
build_preset() {
  local preset=$1 dir=$2 prefix=$3 fresh=()
  if [ "$(cat "$dir/.deps-prefix" 2>/dev/null)" != "$prefix" ]; then fresh=(--fresh); fi
  log "building $dir/ against $prefix"
  local build_start=$SECONDS
  cmake --preset "$preset" "${fresh[@]}" >/dev/null
  echo "$prefix" >"$dir/.deps-prefix"
  cmake --build --preset "$preset"
  install -D -m 0644 "$linux_licenses" "$dir/licenses/copyright"
  rm -f "$dir"/envhatch_*.deb
  (cd "$dir" && cpack --config CPackConfig.cmake >/dev/null)
  rm -rf "$dir/_CPack_Packages"
  log "built $dir/envhatch and its package in $((SECONDS - build_start)) s"
}

ENVHATCH_DEPS_PREFIX=$(scripts/deps/build-libraries.sh amd64)
export ENVHATCH_DEPS_PREFIX
ENVHATCH_DEPS_PREFIX_ARM64=$(scripts/deps/build-libraries.sh arm64)
export ENVHATCH_DEPS_PREFIX_ARM64
ENVHATCH_DEPS_PREFIX_MINGW=$(scripts/deps/build-libraries.sh mingw)
export ENVHATCH_DEPS_PREFIX_MINGW
# The checked source trees of the pinned packages, beside the prefixes in the cache.
sources=$(dirname "$ENVHATCH_DEPS_PREFIX")/sources

mkdir -p build-release
linux_licenses=build-release/LICENSES.txt
packaging/provenance.py licenses --target linux --sources "$sources" "$linux_licenses"
build_preset release build-release "$ENVHATCH_DEPS_PREFIX"
build_preset release-arm64 build-release-arm64 "$ENVHATCH_DEPS_PREFIX_ARM64"

log "building build-release-windows/ against $ENVHATCH_DEPS_PREFIX_MINGW"
windows_start=$SECONDS
if [ "$(cat build-release-windows/.deps-prefix 2>/dev/null)" != "$ENVHATCH_DEPS_PREFIX_MINGW" ]
then
  cmake --preset release-windows --fresh >/dev/null
  echo "$ENVHATCH_DEPS_PREFIX_MINGW" >build-release-windows/.deps-prefix
else
  cmake --preset release-windows >/dev/null
fi
cmake --build --preset release-windows
log "built build-release-windows/envhatch.exe in $((SECONDS - windows_start)) s"

# Each program must be one static file: no program interpreter, no shared object.
for program in build-release/envhatch build-release-arm64/envhatch; do
  if readelf -lW "$program" | grep -q INTERP || readelf -dW "$program" | grep -q NEEDED; then
    readelf -lW -dW "$program" >&2
    log "$program is not fully static"
    exit 1
  fi
done

rm -rf dist
mkdir dist
cp build-release/envhatch "dist/envhatch-$version-linux-amd64"
cp build-release-arm64/envhatch "dist/envhatch-$version-linux-arm64"
cp "build-release/envhatch_${version}_amd64.deb" "build-release-arm64/envhatch_${version}_arm64.deb" \
  dist/
cp "$linux_licenses" "dist/envhatch-$version-LICENSES.txt"

# What a rebuild needs: the commit, the time stamp, the pinned sources, the build machine's
# packages whose files reached the programs, and the programs' checksums (the Windows
# program's before it is signed).
packaging/buildinfo.sh "$version" build-release build-release-arm64 build-release-windows \
  >"dist/envhatch-$version.buildinfo"

# The Windows zip: the program (signed when a certificate is given), the PowerShell completion
# script and the licence texts.
windows=build-release-windows/zip
rm -rf "$windows"
mkdir -p "$windows"
cp build-release-windows/envhatch.exe "$windows/envhatch.exe"
if [ -n "${ENVHATCH_AUTHENTICODE_CERT-}" ] && [ -n "${ENVHATCH_AUTHENTICODE_KEY-}" ]; then
  # The signing time is the commit's, so that a signature made again with the same key gives
  # the same bytes. No time-stamp server is asked: the build reaches no network.
  osslsigncode sign -certs "$ENVHATCH_AUTHENTICODE_CERT" -key "$ENVHATCH_AUTHENTICODE_KEY" \
    -h sha256 -n envhatch -time "$SOURCE_DATE_EPOCH" \
    -in build-release-windows/envhatch.exe -out "$windows/envhatch.exe" >/dev/null
  log "envhatch.exe: signed with $(basename "$ENVHATCH_AUTHENTICODE_CERT")"
else
  log "envhatch.exe: not signed (ENVHATCH_AUTHENTICODE_CERT and ENVHATCH_AUTHENTICODE_KEY unset)"
fi
build-release/envhatch completion powershell >"$windows/envhatch.ps1"
packaging/provenance.py licenses --target windows --sources "$sources" "$windows/LICENSES.txt"
packaging/provenance.py zip "dist/envhatch-$version-windows-amd64.zip" \
  "envhatch.exe=$windows/envhatch.exe" "envhatch.ps1=$windows/envhatch.ps1" \
  "LICENSES.txt=$windows/LICENSES.txt"

# A bill of materials per program.
for target in linux-amd64 linux-arm64 windows-amd64; do
  program=dist/envhatch-$version-$target
  if [ "$target" = windows-amd64 ]; then program=$windows/envhatch.exe; fi
  packaging/provenance.py sbom --target "$target" --sources "$sources" --version "$version" \
    "$program" "dist/envhatch-$version-$target.spdx.json"
done

# An OCI image per Linux architecture, made without a daemon by umoci: the program alone as
# /envhatch, its entry point, run as user and group 65532; no CA bundle (VAULT_CACERT, or a
# bundle copied in by the image built on it). Saved as an OCI archive, the tag the version.
oci_image() {
  local arch=$1 program=$2 out=$3 work
  work=$(mktemp -d "${TMPDIR:-/tmp}/envhatch-oci-XXXXXX")
  local image=$work/layout:$version created
  created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
  umoci init --layout "$work/layout"
  umoci new --image "$image"
  umoci unpack --image "$image" "$work/bundle" >/dev/null
  install -m 0755 "$program" "$work/bundle/rootfs/envhatch"
  touch -d "@$SOURCE_DATE_EPOCH" "$work/bundle/rootfs/envhatch" "$work/bundle/rootfs"
  umoci repack --image "$image" --history.created "$created" \
    --history.created_by "scripts/release.sh" "$work/bundle"
  umoci config --no-history --image "$image" --created "$created" --os linux \
    --architecture "$arch" --config.entrypoint /envhatch --config.user 65532:65532 \
    --config.workingdir / --config.label "org.opencontainers.image.version=$version"
  umoci gc --layout "$work/layout"
  find "$work/layout" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  tar --sort=name --owner=0 --group=0 --numeric-owner --mode=go-w -C "$work/layout" \
    -cf "$out" .
  rm -rf "$work"
}
for arch in amd64 arm64; do
  oci_image "$arch" "dist/envhatch-$version-linux-$arch" "dist/envhatch-$version-linux-$arch.oci.tar"
done

(cd dist && sha256sum -- * >SHA256SUMS)
if [ -n "${ENVHATCH_SIGNING_KEY-}" ]; then
  # A key with a password reads it from standard input.
  minisign -S -s "$ENVHATCH_SIGNING_KEY" -m dist/SHA256SUMS \
    -t "envhatch $version SHA256SUMS" >/dev/null
  log "SHA256SUMS: signed (SHA256SUMS.minisig)"
else
  log "SHA256SUMS: not signed (ENVHATCH_SIGNING_KEY unset)"
fi
log "$(build-release/envhatch --version); dist/:"
(cd dist && stat -c '  %n %s bytes' -- *) >&2

status=0
if [ "$check" -eq 1 ]; then
  step() {
    local what=$1 step_start=$SECONDS
    shift
    log "$what"
    "$@" || status=1
    log "$what: $((SECONDS - step_start)) s"
  }
  step "tests against the amd64 program" ctest --preset release
  step "end-to-end suite against the arm64 program under qemu-user" \
    ctest --preset release-arm64
  step "the amd64 package" packaging/check-package.sh "dist/envhatch_${version}_amd64.deb"
  step "the arm64 package" packaging/check-package.sh --contents \
    "dist/envhatch_${version}_arm64.deb" arm64
  step "the amd64 package packed under umask 0000" packaging/check-package.sh --open-umask \
    build-release
  step "the same bytes from a second amd64 and Windows build elsewhere" \
    scripts/release-rebuild.sh "dist/envhatch-$version.buildinfo"
  step "dist/: the zip, the bills of materials, signatures" packaging/check-release.sh \
    dist "$version"

  roots=()
  if [ -n "$roots_pid" ]; then
    if wait "$roots_pid"; then
      mapfile -t roots <build-release/roots.list
    else
      cat build-release/roots.log >&2
      log "the Debian roots could not be made"
      status=1
    fi
  fi
  root_args=()
  for root in "${roots[@]}"; do root_args+=(--root "$root"); done
  step "static checks: strace, empty roots, Debian roots" packaging/check_static.py \
    --amd64 "dist/envhatch-$version-linux-amd64" --arm64 "dist/envhatch-$version-linux-arm64" \
    "${root_args[@]}" --oci "amd64=dist/envhatch-$version-linux-amd64.oci.tar" \
    --oci "arm64=dist/envhatch-$version-linux-arm64.oci.tar"
fi
log "done in $((SECONDS - start)) s"
exit "$status"
