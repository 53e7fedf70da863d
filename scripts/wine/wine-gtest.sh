#!/bin/sh
# Runs the unit test program under wine (wine-run.sh) for CTest:
#   wine-gtest.sh PREFIX PROGRAM.exe ARGUMENTS...
# A test program always prints before it ends, so a run that failed having printed nothing
# never started: wine gave up first (seen once, in a run of the whole suite beside the
# end-to-end tests). Such a run is made once more, and the log says so with wine's status.
set -u
here=$(dirname "$0")
output=$(mktemp)
trap 'rm -f "$output"' EXIT
attempt=1
while :; do
  "$here/wine-run.sh" "$@" >"$output" 2>&1
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$output" ] || [ "$attempt" -eq 2 ]; then
    cat "$output"
    exit "$status"
  fi
  echo "wine-gtest: wine ended with status $status before the program printed anything;" \
    "running it once more" >&2
  attempt=2
done
