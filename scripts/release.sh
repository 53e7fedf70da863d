#!/usr/bin/env bash
# Builds the release: fully static envhatch programs for Linux on amd64 and arm64 (the C
# library linked in too, so they run on any distribution and in an empty root), their Debian
# packages, and leaves them in dist/ with SHA256SUMS. libcurl (only what envhatch uses),
# OpenSSL, nghttp2 and utf8proc are built from Debian's source packages once per architecture,
# into a cache outside the repository (scripts/deps/build.sh); arm64 is cross-built.
#
#   scripts/release.sh          build (the CMake presets "release" and "release-arm64")
#   scripts/release.sh --check  build, then: every test against the amd64 program, the
#                               end-to-end suite against the arm64 one under qemu-user, the
#                               static checks (packaging/check_static.py: strace, empty roots,
#                               Debian 11 and 13 roots), a second amd64 build elsewhere that
#                               must give the same bytes, and the packages (installed with dpkg
#                               and removed again for amd64; as root, or through sudo); the
#                               amd64 package is packed once more under umask 0000 and the
#                               mode and owner of every entry checked
set -euo pipefail
cd "$(dirname "$0")/.."
# What is built and packed does not depend on the umask of whoever runs this; the package's
# modes are set by the build (cmake/Package.cmake), and the check shows they hold without it.
umask 0022

check=0
case ${1-} in
  "") ;;
  --check) check=1 ;;
  -h | --help) sed -n '2,17s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "release: unknown option $1" >&2; exit 2 ;;
esac

log() { echo "release: $*" >&2; }
start=$SECONDS
[ "$check" -eq 0 ] || echo "== release build =="

scripts/bootstrap.sh release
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
  rm -f "$dir"/envhatch_*.deb
  (cd "$dir" && cpack --config CPackConfig.cmake >/dev/null)
  rm -rf "$dir/_CPack_Packages"
  log "built $dir/envhatch and its package in $((SECONDS - build_start)) s"
}

ENVHATCH_DEPS_PREFIX=$(scripts/deps/build.sh amd64)
export ENVHATCH_DEPS_PREFIX
build_preset release build-release "$ENVHATCH_DEPS_PREFIX"
ENVHATCH_DEPS_PREFIX_ARM64=$(scripts/deps/build.sh arm64)
export ENVHATCH_DEPS_PREFIX_ARM64
build_preset release-arm64 build-release-arm64 "$ENVHATCH_DEPS_PREFIX_ARM64"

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
(cd dist && sha256sum -- * >SHA256SUMS)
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
  step "the same bytes from a second amd64 build elsewhere" scripts/release-rebuild.sh \
    build-release/envhatch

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
    "${root_args[@]}"
fi
log "done in $((SECONDS - start)) s"
exit "$status"
