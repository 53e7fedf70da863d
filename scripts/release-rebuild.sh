#!/usr/bin/env bash
# Builds the amd64 and the Windows release programs a second time from a copy of the source in
# another directory, and checks them against the build information of the release: the same
# bytes (no path of the source or the build and no time of the build in a program), built with
# the same Debian packages of the build machine, which it names. SOURCE_DATE_EPOCH and the
# libraries' prefixes are set by the caller (scripts/release.sh).
#
#   scripts/release-rebuild.sh dist/envhatch-VERSION.buildinfo
set -euo pipefail
cd "$(dirname "$0")/.."
buildinfo=$(realpath "$1")
copy=$(mktemp -d "${TMPDIR:-/tmp}/envhatch-rebuild-XXXXXX")
trap 'rm -rf "$copy"' EXIT
log() { echo "release-rebuild: $*" >&2; }
# Compiled anew: objects kept by a compiler cache would hide what the directory changes.
export CCACHE_DISABLE=1

# The files of the working tree that git would commit (tracked or new, not ignored).
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -xf - -C "$copy"
cmake -S "$copy" --preset release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$copy/build-release" --target envhatch -j 2 >/dev/null
cmake -S "$copy" --preset release-windows >/dev/null
cmake --build "$copy/build-release-windows" --target envhatch -j 2 >/dev/null

# The field's lines, without the leading space.
field() { sed -n "/^$1:\$/,/^[^ ]/{/^ /s/^ //p}" "$buildinfo"; }
version=$(sed -n 's/^Version: //p' "$buildinfo")
status=0
for entry in "build-release/envhatch:linux-amd64" "build-release-windows/envhatch.exe:windows-amd64"
do
  name=envhatch-$version-${entry#*:}
  [ "${entry#*:}" = windows-amd64 ] && name=$name.exe
  want=$(field Checksums-Sha256 | awk -v name="$name" '$3 == name { print $1 }')
  have=$(sha256sum <"$copy/${entry%%:*}" | cut -d ' ' -f 1)
  if [ -n "$want" ] && [ "$want" = "$have" ]; then
    log "$name: the same bytes (${have:0:16})"
  else
    log "$name: the second build has ${have:0:16}, the build information ${want:-nothing}"
    status=1
  fi

  # The packages that reached the second build, each as the build information names it.
  target=${entry#*:}
  recorded=$(field "Installed-Build-Depends-$target" | sed 's/,$//')
  used=$(packaging/provenance.py packages --target "$target" "$copy/$(dirname "${entry%%:*}")")
  if [ "$recorded" = "$used" ]; then
    log "$target built with: $(echo "$used" | paste -sd ' ' | sed 's/) /), /g')"
  else
    log "$target: the build machine's packages differ from the build information's:"
    diff <(echo "$recorded") <(echo "$used") | sed -n 's/^[<>]/  &/p' >&2
    status=1
  fi
done
exit "$status"
