#!/usr/bin/env bash
# Installs what is missing, builds envhatch twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer), checks the shell scripts with shellcheck and runs every unit and
# end-to-end test against both builds; then builds the fuzz targets and runs each for a few
# seconds, checks the release build and the Windows build, and builds the program once more
# with CMake's default generator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
# The compiler's work is kept between runs (ccache, in ~/.cache/ccache): each build below is
# configured afresh in a new clone and takes the compiler from these variables. Paths under the
# clone are hashed, and handed to the compiler, relative to it, so that a clone elsewhere finds
# the same objects; the release build undoes that (scripts/release.sh).
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  ccache --zero-stats >/dev/null
fi
scripts/build.sh build
scripts/build.sh build-asan -DENVHATCH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== shellcheck =="
shellcheck scripts/*.sh scripts/deps/*.sh scripts/wine/*.sh bench/*.sh packaging/*.sh .ci/run ||
  status=1
for dir in build build-asan; do
  echo "== tests of $dir =="
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" || status=1
done
echo "== fuzz smoke =="
scripts/fuzz.sh --smoke || status=1
scripts/release.sh --check || status=1
# The build as a newcomer makes it, with CMake's default generator (Unix Makefiles), which
# makes no directory for a command's output: the program and the files made by running it,
# the manual page among them (help2man came with the release build's tools).
echo "== default CMake generator =="
rm -f build-default/share/man/man1/envhatch.1
(
  unset CMAKE_GENERATOR
  cmake -S . -B build-default >/dev/null &&
    cmake --build build-default --target envhatch_share -j "$(nproc)" &&
    test -s build-default/share/man/man1/envhatch.1
) || status=1
scripts/windows.sh --test || status=1
if command -v ccache >/dev/null; then
  echo "== ccache =="
  ccache --show-stats | sed -n '/Hits:/,/Misses:/p'
fi
exit "$status"
