#!/usr/bin/env bash
# Installs what is missing, builds envhatch twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer), checks the shell scripts with shellcheck and runs every unit and
# end-to-end test against both builds; then builds the fuzz targets and runs each for a few
# seconds, checks the release build and the Windows build, and builds the program once more
# with CMake's default generator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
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
exit "$status"
