#!/usr/bin/env bash
# Installs everything envhatch needs to build and test, from Debian's packages. Safe to run
# again: it only installs what is missing. Named groups add what one more job needs; "build"
# leaves the test tools out (scripts/demo.sh):
#   scripts/bootstrap.sh [build] [bench] [release] [windows]
set -euo pipefail

# Building the program, and Python for the stand-in Vault.
packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev rapidjson-dev libutf8proc-dev
  python3
)
# The unit and end-to-end tests and the fuzz targets: GoogleTest, the .env readers (node's
# dotenv comes from npm, below), the shells, the servers and tools of the fixtures, and clang;
# ccache keeps the compiler's work between runs of scripts/test.sh.
test_packages=(
  libgtest-dev googletest ccache
  python3-dotenv nodejs openssl
  bash dash zsh fish bash-completion busybox
  nginx tinyproxy-bin dnsmasq-base util-linux iproute2 strace shellcheck
  clang-19 libclang-rt-19-dev llvm-19
)

# The benchmark: its timer, the other clients it measures, its profilers and its charts.
bench_packages=(hyperfine python3-hvac time valgrind curl python3-matplotlib)
# The release build and its packages: fully static amd64 and arm64 programs (the arm64 one
# cross-built, and tried under qemu-user), and its checks: a system-call trace, and Debian
# roots of other releases made by debootstrap. Its signatures (minisign, osslsigncode), the
# JSON Schema validator of its bills of materials, and umoci for its OCI images.
release_packages=(autoconf automake libtool make patch perl dpkg-dev file help2man man-db groff-base
  g++-aarch64-linux-gnu qemu-user-static debootstrap curl strace hyperfine time
  minisign osslsigncode python3-jsonschema umoci)
# The Windows cross build and its tests; curl and dpkg-dev fetch and unpack the libraries'
# Debian sources.
windows_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix make perl curl dpkg-dev
  wine wine64)

tests=1
for group in "$@"; do
  case "$group" in
    build) tests=0 ;;
    bench) packages+=("${bench_packages[@]}") ;;
    release) packages+=("${release_packages[@]}") ;;
    windows) packages+=("${windows_packages[@]}") ;;
    *) echo "bootstrap: unknown group '$group' (build, bench, release, windows)" >&2; exit 2 ;;
  esac
done
if [ "$tests" -eq 1 ]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
# npm comes with some builds of nodejs; Debian's nodejs needs its npm package.
if [ "$tests" -eq 1 ] && ! command -v npm >/dev/null; then
  missing+=(npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  echo "bootstrap: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# node's dotenv for the end-to-end tests, exactly the version and integrity hash that
# tests/e2e/node/package-lock.json pins (npm ci checks both and installs nothing else); no
# package scripts run. Installed again only when the lock file changed since.
if [ "$tests" -eq 1 ]; then
  node_dir=$(dirname "$0")/../tests/e2e/node
  if ! cmp -s "$node_dir/package-lock.json" "$node_dir/node_modules/.installed-lock.json"; then
    echo "bootstrap: installing node's dotenv for the tests (npm ci)" >&2
    (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
    cp "$node_dir/package-lock.json" "$node_dir/node_modules/.installed-lock.json"
  fi
fi
