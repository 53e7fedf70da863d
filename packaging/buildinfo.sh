#!/usr/bin/env bash
# Prints the build information of a release in the form of Debian's .buildinfo: the commit,
# SOURCE_DATE_EPOCH, the pinned Debian sources of the libraries, the Debian packages of the
# build machine whose files reached the programs (compilers, binutils, headers, the static C
# library and C++ runtime: packaging/provenance.py packages), and the SHA-256 of each program
# as built (the Windows program before any signature).
#
#   packaging/buildinfo.sh VERSION build-release build-release-arm64 build-release-windows
#
# scripts/release-rebuild.sh reads it back.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=$1 amd64=$2 arm64=$3 windows=$4

commit=$(git -C "$here/.." rev-parse HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$here/.." status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  commit="$commit (with changes not committed)"
fi
distribution=$(. /etc/os-release && echo "${ID-} ${VERSION_CODENAME-}")

echo "Format: 1.0"
echo "Source: envhatch"
echo "Version: $version"
echo "Git-Commit: $commit"
echo "Source-Date-Epoch: ${SOURCE_DATE_EPOCH:?}"
echo "Build-Architecture: $(dpkg --print-architecture)"
echo "Build-Distribution: $distribution"
echo "Checksums-Sha256:"
for entry in "$amd64/envhatch:linux-amd64" "$arm64/envhatch:linux-arm64" \
  "$windows/envhatch.exe:windows-amd64.exe"; do
  file=${entry%%:*}
  echo " $(sha256sum <"$file" | cut -d ' ' -f 1) $(stat -c %s "$file") envhatch-$version-${entry#*:}"
done
echo "Pinned-Sources:"
grep -v -e '^ *#' -e '^ *$' "$here/../scripts/deps/versions" |
  while read -r package pinned sha256; do
    echo " $package (= $pinned) sha256:$sha256"
  done
# Per program, and as Debian names them, all together.
for entry in "linux-amd64:$amd64" "linux-arm64:$arm64" "windows-amd64:$windows"; do
  echo "Installed-Build-Depends-${entry%%:*}:"
  "$here/provenance.py" packages --target "${entry%%:*}" "${entry#*:}" | sed 's/^/ /; $!s/$/,/'
done
