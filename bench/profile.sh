#!/usr/bin/env bash
# Counts the instructions (callgrind's Ir) that envhatch and the benchmark's floor program
# execute, against the benchmark's nginx on loopback: start-up with no request
# (`envhatch --version`, the floor without URL) and a read of 10 secrets. The counts repeat
# from run to run far better than times do. Each pair of bench/setup.sh is profiled: envhatch
# and floor linked with Debian's libcurl, envhatch-static and floor-static fully static.
#
#   bench/profile.sh [--pairs debian,static] [--envhatch NAME=PATH]... [--out DIR]
#
# The callgrind files stay in DIR (default build-bench/callgrind) for callgrind_annotate.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/setup.sh
source bench/setup.sh

out=build-bench/callgrind
while [ $# -gt 0 ]; do
  case "$1" in
    --envhatch) [ $# -ge 2 ] || exit 2; bench_add_envhatch "$2"; shift 2 ;;
    --pairs) [ $# -ge 2 ] || exit 2; bench_set_pairs "$2"; shift 2 ;;
    --out) [ $# -ge 2 ] || exit 2; out=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "profile: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

scripts/bootstrap.sh bench
bench_envhatches
bench_start
mkdir -p "$out"
out=$(realpath "$out")

urls=()
paths=()
for i in $(seq 10); do
  paths+=("bench/s$i")
  urls+=("https://127.0.0.1:$port/v1/kv/data/bench/s$i")
done
path_list=$(IFS=,; echo "${paths[*]}")

# Runs "$@" under callgrind in an environment built from nothing; prints its Ir.
instructions() {
  local file=$out/callgrind.out.$1
  shift
  (cd "$tmp" && env -i PATH=/usr/bin:/bin HOME="$tmp" LANG=C.UTF-8 \
    VAULT_ADDR="https://127.0.0.1:$port" VAULT_CACERT="$ca" VAULT_TOKEN="$token" \
    valgrind --tool=callgrind --callgrind-out-file="$file" "$@" >/dev/null 2>"$file.log") || {
    echo "profile: $* failed:" >&2
    cat "$file.log" >&2
    exit 1
  }
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$file.log"
}

printf '| run | instructions (Ir) |\n| --- | ---: |\n'
for item in "${envhatches[@]}"; do
  name=${item%%=*}
  program=${item#*=}
  program=${program#*=}
  printf '| %s --version | %s |\n' "$name" "$(instructions "$name-version" "$program" --version)"
  printf '| %s export, 10 secrets | %s |\n' "$name" \
    "$(instructions "$name-export-10" "$program" export -p "$path_list")"
done
for item in "${floors[@]}"; do
  name=${item%%=*}
  printf '| %s, no request | %s |\n' "$name" "$(instructions "$name-0" "${item#*=}")"
  printf '| %s, 10 secrets | %s |\n' "$name" \
    "$(instructions "$name-10" "${item#*=}" "${urls[@]}")"
done
echo "profile: callgrind files in $out (callgrind_annotate FILE)" >&2
