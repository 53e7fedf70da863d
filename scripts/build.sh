#!/usr/bin/env bash
# Builds envhatch and its tests into build/ (or the directory given) with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# The tests are named, as scripts/demo.sh may have made the directory without them.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENVHATCH_WERROR=ON \
  -DBUILD_TESTING=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
