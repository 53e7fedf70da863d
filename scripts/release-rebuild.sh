#!/usr/bin/env bash
# Builds the amd64 release program a second time from a copy of the source in another
# directory, and checks that it has the same bytes as the first: no path of the source or the
# build and no time of the build in the program (SOURCE_DATE_EPOCH is set by the caller).
#
#   scripts/release-rebuild.sh build-release/envhatch     (ENVHATCH_DEPS_PREFIX set)
set -euo pipefail
cd "$(dirname "$0")/.."
first=$(realpath "$1")
copy=$(mktemp -d "${TMPDIR:-/tmp}/envhatch-rebuild-XXXXXX")
trap 'rm -rf "$copy"' EXIT

# The files of the working tree that git would commit (tracked or new, not ignored).
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -xf - -C "$copy"
cmake -S "$copy" --preset release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$copy/build-release" --target envhatch -j 2 >/dev/null
if cmp "$first" "$copy/build-release/envhatch"; then
  echo "release-rebuild: the second build has the same bytes ($(sha256sum <"$first" | cut -c 1-16))" >&2
else
  echo "release-rebuild: the second build differs from $1" >&2
  exit 1
fi
