#!/usr/bin/env bash
# Builds the self-contained release binary build-release/envhatch and, beside it, its Debian
# package. libcurl (only what envhatch uses), OpenSSL, nghttp2 and utf8proc are built from
# Debian's source packages once, into a cache outside the repository (scripts/deps/native.sh),
# and linked in statically with the C++ runtime and the C library: one file without a program
# interpreter, for any Linux of its architecture and an empty root.
#
#   scripts/release.sh          build (the CMake preset "release")
#   scripts/release.sh --check  build, run every test against the release binary, then install
#                               the package with dpkg, try it and remove it again (as root, or
#                               through sudo; packaging/check-package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case ${1-} in
  "") ;;
  --check) check=1 ;;
  -h | --help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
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

ENVHATCH_DEPS_PREFIX=$(scripts/deps/native.sh)
export ENVHATCH_DEPS_PREFIX

# A build directory configured against other libraries (an older recipe) starts afresh: the
# found libraries are cached.
fresh=()
if [ "$(cat build-release/.deps-prefix 2>/dev/null)" != "$ENVHATCH_DEPS_PREFIX" ]; then
  fresh=(--fresh)
fi
log "building build-release/ against $ENVHATCH_DEPS_PREFIX"
build_start=$SECONDS
cmake --preset release "${fresh[@]}" >/dev/null
echo "$ENVHATCH_DEPS_PREFIX" >build-release/.deps-prefix
cmake --build --preset release
rm -f build-release/envhatch_*.deb
(cd build-release && cpack --config CPackConfig.cmake >/dev/null)
rm -rf build-release/_CPack_Packages
log "built build-release/envhatch and its package in $((SECONDS - build_start)) s"

# One fully static file: no program interpreter and no shared object to load.
if readelf -lW build-release/envhatch | grep -q INTERP ||
  readelf -dW build-release/envhatch | grep -q NEEDED; then
  readelf -lW -dW build-release/envhatch | grep -E 'INTERP|NEEDED' >&2
  log "the release binary is not fully static (above)"
  exit 1
fi

package=$(ls build-release/envhatch_*.deb)
log "$(build-release/envhatch --version): build-release/envhatch" \
  "($(stat -c %s build-release/envhatch) bytes), $package ($(stat -c %s "$package") bytes)"

status=0
if [ "$check" -eq 1 ]; then
  log "tests against the release binary"
  ctest --preset release || status=1
  packaging/check-package.sh "$package" || status=1
fi
log "done in $((SECONDS - start)) s"
exit "$status"
