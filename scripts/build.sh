#!/usr/bin/env bash
# Builds envhatch into build/ (or the directory given) with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENVHATCH_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
