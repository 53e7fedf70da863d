#!/usr/bin/env bash
# envhatch's benchmark (not a test): times envhatch export against other clients reading the
# same KV answers from a local nginx (TLS 1.3, HTTP/2), on loopback and with 10 ms of delay
# each way, checks every output and prints the tables (also written to bench/results/last.md,
# with a chart of each mode beside it: loopback.svg, delay.svg and startup.svg).
#
#   bench/run.sh [--quick] [--rounds R] [--runs K] [--modes loopback,delay,scale]
#                [--pairs debian,static] [--envhatch NAME=PATH]...
#
# Each envhatch is measured against a floor linked its way (bench/setup.sh). Without
# --envhatch it builds, for the pairs that --pairs names (both by default), envhatch with
# scripts/build.sh into build-bench/ (debian) and the release preset's fully static program
# into build-release/ (static; the libraries from ENVHATCH_DEPS_PREFIX when set, else from
# scripts/deps/build-libraries.sh amd64); --envhatch (repeatable) measures the given binaries
# instead.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/setup.sh
source bench/setup.sh

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit "${1:-2}"
}

measure_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) measure_options+=(--quick --rounds 2 --runs 3 --delay-rounds 2 --delay-runs 1
                               --scale-runs 1); shift ;;
    --rounds|--runs|--modes) [ $# -ge 2 ] || usage; measure_options+=("$1" "$2"); shift 2 ;;
    --envhatch) [ $# -ge 2 ] || usage; bench_add_envhatch "$2"; shift 2 ;;
    --pairs) [ $# -ge 2 ] || usage; bench_set_pairs "$2"; shift 2 ;;
    -h|--help) usage 0 ;;
    *) echo "bench: unknown argument '$1'" >&2; usage ;;
  esac
done

scripts/bootstrap.sh bench
bench_envhatches
bench_start
bench_start_relay

mkdir "$tmp/work"
envhatch_options=()
for item in "${envhatches[@]}"; do envhatch_options+=(--envhatch "$item"); done
for item in "${floors[@]}"; do envhatch_options+=(--floor "$item"); done
"$python" bench/bench.py measure --answers "$tmp/www" --work "$tmp/work" --port "$port" \
  --relay-port "$relay_port" --ca "$ca" --token "$token" --access-log "$access_log" \
  "${envhatch_options[@]}" --results bench/results/last.md \
  "${measure_options[@]}"
