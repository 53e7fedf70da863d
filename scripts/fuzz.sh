#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs them.
#
#   scripts/fuzz.sh [-t SECONDS] [-r RUNS] [-j JOBS] [-o DIR] [TARGET...]
#       A campaign: every target (or those named, as "json" or "json_fuzzer") runs for
#       SECONDS (default 600), or for RUNS inputs (-r alone: no time limit), JOBS at a time
#       (default: the number of cores). Each keeps its corpus in DIR/<target>/corpus (default
#       DIR: ~/.cache/envhatch-fuzz), which grows from run to run and starts from the seeds in
#       fuzz/corpus/; crash inputs are saved in DIR/<target>/crashes/ and the fuzzer's output
#       in DIR/<target>/log.
#   scripts/fuzz.sh --smoke
#       A few seconds per target on a copy of the seeds, for CI; fails on any finding.
#
# Exits 1 when a target found a crash, a leak, a timeout or ran out of memory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=600
timed=0
runs=-1
jobs=$(nproc)
out=${XDG_CACHE_HOME:-$HOME/.cache}/envhatch-fuzz
smoke=0
while [ $# -gt 0 ]; do
  case $1 in
    -t) seconds=$2; timed=1; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -o) out=$2; shift 2 ;;
    --smoke) smoke=1; seconds=5; shift ;;
    -h | --help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do targets+=("${name%_fuzzer}_fuzzer"); done
else
  for source in fuzz/*_fuzzer.cpp; do
    name=${source##*/}
    targets+=("${name%.cpp}")
  done
fi
for target in "${targets[@]}"; do
  [ -f "fuzz/$target.cpp" ] || { echo "fuzz: no target $target in fuzz/" >&2; exit 2; }
done

scripts/bootstrap.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENVHATCH_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build build-fuzz --target fuzzers -j "$(nproc)"

export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$root/fuzz/ubsan.supp

work=
if [ "$smoke" -eq 1 ]; then
  # The seeds are copied, so that the fuzzer's additions stay out of the repository.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  out=$work
fi

# Runs one target into $out/<target>/ and leaves its final statistics in the log.
run_target() {
  local target=$1 dir=$out/$1
  mkdir -p "$dir/corpus" "$dir/crashes"
  local seeds=()
  if [ "$smoke" -eq 1 ]; then
    cp fuzz/corpus/"$target"/* "$dir/corpus/"
  else
    seeds=("$root/fuzz/corpus/$target")
  fi
  local dict=()
  [ -f "fuzz/$target.dict" ] && dict=("-dict=$root/fuzz/$target.dict")
  local limit=(-max_total_time="$seconds")
  [ "$runs" -ge 0 ] && [ "$timed" -eq 0 ] && limit=()
  "$root/build-fuzz/$target" "${limit[@]}" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/crashes/" "${dict[@]}" \
    "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1
}

if [ "$runs" -ge 0 ] && [ "$timed" -eq 0 ]; then
  echo "fuzz: ${#targets[@]} targets, $runs runs each, $jobs at a time, into $out"
else
  echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time, into $out"
fi
mkdir -p "$out"
started=$(date +%s)
before=$(mktemp)
find "$out" -path '*/crashes/*' -type f >"$before" 2>/dev/null || true
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait || true

status=0
printf '%-16s %12s %8s %8s  %s\n' target executions exec/s corpus findings
for target in "${targets[@]}"; do
  dir=$out/$target
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  findings=()
  while IFS= read -r file; do
    grep -qxF "$file" "$before" || findings+=("$file")
  done < <(find "$dir/crashes" -type f | sort)
  if [ "${#findings[@]}" -eq 0 ]; then
    printf '%-16s %12s %8s %8s  %s\n' "$target" "${runs:-?}" "${speed:-?}" "$corpus" none
    continue
  fi
  status=1
  printf '%-16s %12s %8s %8s  %s\n' "$target" "${runs:-?}" "${speed:-?}" "$corpus" \
    "${#findings[@]}: ${findings[*]}"
  if [ "$smoke" -eq 1 ]; then
    # The copies go away with the temporary directory: show what was found.
    grep -E -A 30 '^==[0-9]+==|^fuzz check failed|runtime error' "$dir/log" | head -n 60 >&2 || true
    for file in "${findings[@]}"; do
      echo "input ${file##*/} (hex): $(od -An -tx1 -v "$file" | tr -d ' \n' | head -c 2000 || true)" >&2
    done
  fi
done
rm -f "$before"
echo "fuzz: done in $(($(date +%s) - started))s"
exit "$status"
