#!/usr/bin/env bash
# Checks what scripts/release.sh left in dist/ beyond the programs and packages:
#   - SHA256SUMS lists every other file, and each matches;
#   - the Windows zip holds the program (a PE file for x86-64 with the bytes the build
#     information names, when unsigned), the PowerShell completion script and the licences;
#   - the Windows program's OpenSSL directories (openssl.cnf, engines, modules) are those under
#     Program Files, and no text of it names the build machine's home, cache or source tree;
#   - the licence texts name every library linked in, and the .debs carry them;
#   - each SPDX document passes a JSON Schema validator (Debian's python3-jsonschema) against
#     SPDX 2.3's form (packaging/spdx-2.3.schema.json), describes its program by checksum and
#     names the same C library and C++ runtime versions as the build information;
#   - signatures: throwaway keys made here sign SHA256SUMS (minisign) and the Windows program
#     (osslsigncode, with a self-signed certificate); both verify, and a changed byte fails.
#
#   packaging/check-release.sh dist VERSION
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dist=$(realpath "$1") version=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/envhatch-check-release-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
log() { echo "check-release: $*" >&2; }
failures=0
check() {
  local what=$1
  shift
  if "$@"; then log "ok: $what"; else log "FAILED: $what"; failures=$((failures + 1)); fi
}
buildinfo=$dist/envhatch-$version.buildinfo
field() { sed -n "/^$1:\$/,/^[^ ]/{/^ /s/^ //p}" "$buildinfo"; }

listed_and_matching() {
  local listed present
  listed=$(awk '{ print $2 }' "$dist/SHA256SUMS" | sed 's/^\*//' | sort)
  present=$(find "$dist" -maxdepth 1 -type f ! -name SHA256SUMS ! -name SHA256SUMS.minisig -printf "%f\n" | sort)
  [ "$listed" = "$present" ] && (cd "$dist" && sha256sum --quiet --check SHA256SUMS)
}
check "SHA256SUMS lists every file of dist/, and each matches" listed_and_matching

zip=$dist/envhatch-$version-windows-amd64.zip
unzip_to() { python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$@"; }
zip_contents() {
  unzip_to "$zip" "$tmp/zip" &&
    [ "$(cd "$tmp/zip" && find . -type f | sort | paste -sd ' ')" = \
      "./LICENSES.txt ./envhatch.exe ./envhatch.ps1" ] &&
    file -b "$tmp/zip/envhatch.exe" | grep -q 'PE32+ executable (console) x86-64' &&
    grep -q 'Register-ArgumentCompleter' "$tmp/zip/envhatch.ps1" &&
    grep -q "MinGW-w64's runtime" "$tmp/zip/LICENSES.txt"
}
check "the zip: envhatch.exe (PE32+, x86-64, console), envhatch.ps1, LICENSES.txt" zip_contents
zip_program_built() {
  local want
  want=$(field Checksums-Sha256 | awk -v name="envhatch-$version-windows-amd64.exe" \
    '$3 == name { print $1 }')
  # A signed program differs from the one built by its signature alone.
  if osslsigncode verify -in "$tmp/zip/envhatch.exe" >/dev/null 2>&1; then
    osslsigncode remove-signature -in "$tmp/zip/envhatch.exe" -out "$tmp/unsigned.exe" >/dev/null
  else
    cp "$tmp/zip/envhatch.exe" "$tmp/unsigned.exe"
  fi
  [ "$(sha256sum <"$tmp/unsigned.exe" | cut -d ' ' -f 1)" = "$want" ]
}
check "the zip's program is the one the build information names" zip_program_built

# On Windows a path of the build machine names a directory of the program's drive that any
# user may create; as OpenSSL's directory, an openssl.cnf there could load a DLL into any build
# that reads OpenSSL's configuration.
zip_program_paths() {
  local program=$tmp/zip/envhatch.exe repo dir
  repo=$(cd "$here/.." && pwd)
  for dir in 'OPENSSLDIR: "C:/Program Files/Common Files/SSL"' \
    'ENGINESDIR: "C:/Program Files/OpenSSL/lib/engines-3"' \
    'MODULESDIR: "C:/Program Files/OpenSSL/lib/ossl-modules"'; do
    grep -qaF "$dir" "$program" || { log "envhatch.exe holds no $dir"; return 1; }
  done
  if strings -a "$program" | grep -F -e /root/ -e /home/ -e /envhatch-deps/ -e "$repo/" |
    sort -u | sed 's/^/check-release: a path of the build machine: /' | grep . >&2; then
    return 1
  fi
}
check "the zip's program: OpenSSL's directories under Program Files, no build-machine path" \
  zip_program_paths

names_every_library() {
  local file=$1 name
  for name in OpenSSL libcurl nghttp2 utf8proc 'C library' 'C++ runtime' RapidJSON; do
    grep -q "^  - $name" "$file" || { log "$file names no $name"; return 1; }
  done
}
check "envhatch-$version-LICENSES.txt names every library linked in" \
  names_every_library "$dist/envhatch-$version-LICENSES.txt"
check "the zip's LICENSES.txt names every library linked in" \
  names_every_library "$tmp/zip/LICENSES.txt"
deb_licences() {
  local deb
  for deb in "$dist"/envhatch_"$version"_*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/envhatch/copyright |
      cmp -s - "$dist/envhatch-$version-LICENSES.txt" || { log "$deb"; return 1; }
  done
}
check "each .deb carries the licences as /usr/share/doc/envhatch/copyright" deb_licences

# The SPDX documents: valid, about their program, and naming the build's runtime packages.
sbom_checks() {
  local target=$1 sbom=$dist/envhatch-$version-$1.spdx.json program package want
  /usr/bin/jsonschema -i "$sbom" "$here/spdx-2.3.schema.json" || return 1
  program=$dist/envhatch-$version-$target
  [ "$target" = windows-amd64 ] && program=$tmp/zip/envhatch.exe
  python3 - "$sbom" "$(sha256sum <"$program" | cut -d ' ' -f 1)" <<'PY' || return 1
import json, sys
document = json.load(open(sys.argv[1]))
ids = [package["SPDXID"] for package in document["packages"]]
main = document["packages"][0]
contained = {r["relatedSpdxElement"] for r in document["relationships"]
             if r["spdxElementId"] == main["SPDXID"] and r["relationshipType"] == "CONTAINS"}
assert len(ids) == len(set(ids)), "SPDX ids repeat"
assert main["checksums"][0]["checksumValue"] == sys.argv[2], "the program's checksum"
assert contained == set(ids[1:]), "CONTAINS misses a component"
for package in document["packages"][1:]:
    refs = [r["referenceLocator"] for r in package["externalRefs"]]
    assert any(ref.startswith("pkg:deb/debian/") for ref in refs), package["name"]
    assert package["versionInfo"] and package["licenseDeclared"] != "NOASSERTION", package["name"]
PY
  # Every build-machine package in the SBOM, at the version the build information records.
  for package in $(python3 -c 'import json, sys
for p in json.load(open(sys.argv[1]))["packages"][1:]:
    if "build machine" in p.get("sourceInfo", ""): print(p["name"] + "=" + p["versionInfo"])' \
    "$sbom"); do
    want=$(field "Installed-Build-Depends-$target" |
      sed -n "s/^${package%%=*} (= \(.*\)),\{0,1\}\$/\1/p")
    [ "$want" = "${package#*=}" ] || { log "$target: $package, build information: $want"; return 1; }
  done
}
for target in linux-amd64 linux-arm64 windows-amd64; do
  check "envhatch-$version-$target.spdx.json: SPDX 2.3, its program, the build's packages" \
    sbom_checks "$target"
done
bad_sbom() {
  python3 -c 'import json, sys
d = json.load(open(sys.argv[1])); d["packages"][1]["checksums"][0]["algorithm"] = "SHA-256"
json.dump(d, open(sys.argv[2], "w"))' "$dist/envhatch-$version-linux-amd64.spdx.json" \
    "$tmp/bad.spdx.json"
  ! /usr/bin/jsonschema -i "$tmp/bad.spdx.json" "$here/spdx-2.3.schema.json" 2>/dev/null
}
check "the validator refuses a document with a misnamed checksum algorithm" bad_sbom

# Signatures, with keys made here and thrown away.
changed_copy() { cp "$1" "$2" && printf '\x01' | dd of="$2" bs=1 seek="$3" conv=notrunc 2>/dev/null; }
minisign_round() {
  minisign -G -W -p "$tmp/minisign.pub" -s "$tmp/minisign.key" >/dev/null &&
    cp "$dist/SHA256SUMS" "$tmp/SHA256SUMS" &&
    minisign -S -s "$tmp/minisign.key" -m "$tmp/SHA256SUMS" >/dev/null &&
    minisign -V -q -p "$tmp/minisign.pub" -m "$tmp/SHA256SUMS" &&
    changed_copy "$dist/SHA256SUMS" "$tmp/SHA256SUMS.changed" 10 &&
    cp "$tmp/SHA256SUMS.minisig" "$tmp/SHA256SUMS.changed.minisig" &&
    ! minisign -V -q -p "$tmp/minisign.pub" -m "$tmp/SHA256SUMS.changed" 2>/dev/null
}
check "minisign: SHA256SUMS signed with a throwaway key verifies; a changed byte fails" \
  minisign_round
authenticode_round() {
  openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=envhatch release check" \
    -addext extendedKeyUsage=codeSigning -keyout "$tmp/code.key" -out "$tmp/code.pem" \
    2>/dev/null &&
    osslsigncode sign -certs "$tmp/code.pem" -key "$tmp/code.key" -h sha256 -n envhatch \
      -in "$tmp/unsigned.exe" -out "$tmp/signed.exe" >/dev/null &&
    osslsigncode verify -CAfile "$tmp/code.pem" -in "$tmp/signed.exe" >/dev/null &&
    changed_copy "$tmp/signed.exe" "$tmp/changed.exe" 4096 &&
    ! osslsigncode verify -CAfile "$tmp/code.pem" -in "$tmp/changed.exe" >/dev/null 2>&1
}
check "osslsigncode: envhatch.exe signed with a throwaway certificate verifies; a changed byte fails" \
  authenticode_round

if [ "$failures" -ne 0 ]; then
  log "$failures check(s) failed"
  exit 1
fi
log "dist/ holds what a user needs to pick up and verify the release"
