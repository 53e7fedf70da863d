#!/usr/bin/env bash
# The Windows program: installs Debian's MinGW-w64 cross compiler and wine (bootstrap group
# "windows"), cross-builds the libraries once into the dependency cache
# (scripts/deps/build-libraries.sh mingw), then builds build-windows/envhatch.exe, one static
# file that imports only system DLLs.
#
#   scripts/windows.sh          build
#   scripts/windows.sh --test   build, then run the unit tests and the end-to-end suite under wine
set -euo pipefail
cd "$(dirname "$0")/.."

run_tests=0
case "${1:-}" in
  --test) run_tests=1 ;;
  "") ;;
  *) echo "usage: scripts/windows.sh [--test]" >&2; exit 2 ;;
esac

dir=build-windows
started=$SECONDS
scripts/bootstrap.sh windows
prefix=$(scripts/deps/build-libraries.sh mingw)

# The build lists the unit tests by running them under wine, so the wine prefix must exist
# first; its server runs until this script ends.
wineprefix=$PWD/$dir/wine
stop_wine() { scripts/wine/wine-server.sh stop "$wineprefix"; }
trap stop_wine EXIT
mkdir -p "$dir"
scripts/wine/wine-server.sh start "$wineprefix"

# -O2, as GCC 12 at -O3 warns wrongly about overlapping copies in the standard library.
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
  -DENVHATCH_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DENVHATCH_WERROR=ON >/dev/null
cmake --build "$dir" -j 2

# Nothing beside the program may be needed: every DLL it imports must be part of Windows.
system_dlls=" advapi32.dll bcrypt.dll crypt32.dll dnsapi.dll kernel32.dll msvcrt.dll user32.dll ws2_32.dll "
imports=$(x86_64-w64-mingw32-objdump -p "$dir/envhatch.exe" |
  awk '/DLL Name:/ { print tolower($3) }' | sort -u)
for dll in $imports; do
  if [[ "$system_dlls" != *" $dll "* ]]; then
    echo "windows: envhatch.exe imports $dll, which is not a system DLL" >&2
    exit 1
  fi
done
echo "windows: $dir/envhatch.exe ($(stat -c %s "$dir/envhatch.exe") bytes) imports" \
  "${imports//$'\n'/ }" "($((SECONDS - started)) s)"

if [ "$run_tests" = 1 ]; then
  echo "== tests of $dir (under wine) =="
  ctest --test-dir "$dir" --output-on-failure -j 2
fi
