#!/usr/bin/env bash
# Installs what is missing, builds envhatch, starts the bundled stand-in Vault with sample
# secrets on a free local port and shows `envhatch export` reading them.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler, the libraries and Python: not the tools of the tests.
scripts/bootstrap.sh build
# The program alone, into build/ with the flags of scripts/build.sh. A new build directory is
# made without the tests (GoogleTest may be missing); one that has them keeps them.
testing=()
[ -f build/CMakeCache.txt ] || testing=(-DBUILD_TESTING=OFF)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENVHATCH_WERROR=ON \
  "${testing[@]}" >/dev/null
cmake --build build --target envhatch -j "$(nproc)"

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 tools/standin/standin.py --seed tools/standin/sample-secrets.json \
  --listen 127.0.0.1:0 --ready-file "$work/ready" >/dev/null &
server=$!
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  sleep 0.1
done
[ -s "$work/ready" ] || { echo "demo: the stand-in Vault did not start" >&2; exit 1; }

export VAULT_ADDR
VAULT_ADDR=$(head -n 1 "$work/ready")
# The stand-in's demo token: a sample value, valid only for this local stand-in.
export VAULT_TOKEN=dev-only-token
export ENVHATCH_PATH=demo/common,demo/app

echo "\$ envhatch export    # VAULT_ADDR=$VAULT_ADDR ENVHATCH_PATH=$ENVHATCH_PATH"
build/envhatch export
