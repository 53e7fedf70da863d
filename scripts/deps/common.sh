# shellcheck shell=bash
# Shared by the dependency builds (sourced, not run): Debian's source packages pinned in the
# versions file beside this one, fetched and checked into a cache outside the repository; the
# key that names a build in that cache; timed build steps that a second run skips.
#
#   ENVHATCH_DEPS_CACHE   where sources and builds live (default ~/.cache/envhatch-deps)

# A failing command inside $( ) stops the script too, not only the substitution.
shopt -s inherit_errexit

deps_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
deps_versions=$deps_here/versions
deps_cache=${ENVHATCH_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/envhatch-deps}
# Checked source trees live apart from src/, which older recipes fill and replace in place: a
# tree must not change under a build that reads it.
deps_trees=$deps_cache/sources
mkdir -p "$deps_trees"

# Where Debian keeps the source packages of a release: its own pool (the release and its point
# releases), then the security archive's. An old version leaves both once nothing refers to it.
deps_pools=(https://deb.debian.org/debian/pool https://deb.debian.org/debian-security/pool/updates)

deps_log() { echo "deps: $*" >&2; }
deps_fail() {
  deps_log "$*"
  exit 1
}

# Sets deps_version and deps_dsc_sha256 to what the versions file pins for a package.
deps_pin() {
  local package=$1 name version sha256 rest
  while read -r name version sha256 rest; do
    if [ "$name" != "$package" ]; then continue; fi
    if [[ ! $version =~ ^[0-9][0-9A-Za-z.+~:-]*$ || ! $sha256 =~ ^[0-9a-f]{64}$ || -n $rest ]]
    then
      deps_fail "$deps_versions: the line of $package is not: package version sha256-of-the-dsc"
    fi
    deps_version=$version
    deps_dsc_sha256=$sha256
    return 0
  done <"$deps_versions"
  deps_fail "$deps_versions pins no version of $package"
}

# Fetches, checks and unpacks the pinned source of each package once, and sets
# deps_src[PACKAGE] to the directory of its tree. Builds that run at the same time (the native
# and the cross build) take turns here, so each source is fetched once.
declare -A deps_src=()
deps_sources() {
  local package
  for package in "$@"; do
    deps_pin "$package"
    deps_src[$package]=$deps_trees/$package-$deps_version
    (
      flock 9
      deps_fetch "$package" "$deps_version" "$deps_dsc_sha256" "${deps_src[$package]}"
    ) 9>"$deps_trees/.lock"
  done
}

deps_download() {
  curl -fsSL --proto =https --tlsv1.2 --retry 2 --connect-timeout 20 --max-time 900 \
    -o "$2" "$1"
}

# deps_fetch PACKAGE VERSION DSC_SHA256 DIR: the .dsc from the first pool that has it, checked
# against the pinned checksum; then the files it lists, which dpkg-source checks against the
# .dsc's checksums as it unpacks them (and applies Debian's patches). A tree that was checked
# against the same .dsc before is kept.
deps_fetch() {
  local package=$1 version=$2 sha256=$3 dir=$4
  if [ "$(cat "$dir/.checked" 2>/dev/null)" = "$sha256" ]; then return 0; fi
  local dsc=${package}_${version#*:}.dsc section=${package:0:1} tmp=$dir.tmp pool url actual file
  local files=()
  if [[ $package == lib?* ]]; then section=${package:0:4}; fi
  deps_log "fetching the source of $package $version"
  for pool in "${deps_pools[@]}"; do
    url=$pool/main/$section/$package
    rm -rf "$tmp"
    mkdir -p "$tmp"
    if ! deps_download "$url/$dsc" "$tmp/$dsc"; then
      deps_log "$url/$dsc: not fetched"
      continue
    fi
    actual=$(sha256sum "$tmp/$dsc" | cut -d ' ' -f 1)
    if [ "$actual" != "$sha256" ]; then
      rm -rf "$tmp"
      deps_fail "$url/$dsc has the SHA-256 $actual, not the $sha256 pinned in $deps_versions"
    fi
    mapfile -t files < <(awk '/^[^ ]/ { in_list = ($0 == "Checksums-Sha256:") }
      in_list && /^ / { print $3 }' "$tmp/$dsc")
    if [ "${#files[@]}" -eq 0 ]; then deps_fail "$dsc lists no files with a SHA-256"; fi
    for file in "${files[@]}"; do
      if [[ ! $file =~ ^[A-Za-z0-9][A-Za-z0-9.+~_-]*$ ]]; then
        deps_fail "$dsc lists a file of an unexpected name: $file"
      fi
      deps_download "$url/$file" "$tmp/$file" ||
        deps_fail "$file of $package $version cannot be fetched from $url"
    done
    if ! dpkg-source --require-strong-checksums -x "$tmp/$dsc" "$tmp/tree" >"$tmp/unpack.log" 2>&1
    then
      cat "$tmp/unpack.log" >&2
      deps_fail "the source of $package $version does not match its .dsc"
    fi
    rm -rf "$dir"
    mv "$tmp/tree" "$dir"
    echo "$sha256" >"$dir/.checked"
    rm -rf "$tmp"
    deps_log "$package $version: checked and unpacked from $url"
    return 0
  done
  rm -rf "$tmp"
  deps_fail "the source of $package $version (pinned in $deps_versions) cannot be fetched from" \
    "${deps_pools[*]}: Debian no longer serves it, or the network is down; pin the version that" \
    "Debian serves now"
}

# The key of a build: the code (not the comments) of this file and of build-libraries.sh, the
# pinned versions, the target, and the Debian package and version of each given file of the
# system (the compilers). Any change among them builds anew into a new prefix; a file's new
# name or place does not (deps_key_names).
#   deps_key TARGET FILE...
deps_key() {
  local target=$1 file owner
  shift
  {
    grep -hv -e '^ *#' -e '^ *$' "$deps_here/common.sh" "$deps_here/build-libraries.sh" "$deps_versions"
    echo "$target"
    for file in "$@"; do
      owner=$(dpkg-query -S "$(realpath "$file")" | head -n 1)
      owner=${owner%%: *}
      dpkg-query -W -f '${Package} ${Version}\n' "${owner%%, *}"
    done
  } | deps_key_names | sha256sum | cut -c 1-16
}

# What deps_key hashes, with files named as they were when the keys of the cached builds were
# made (the recipe was scripts/deps/build.sh, the toolchain files lay in cmake/ itself), and
# without this function and its call: a renamed or moved file builds nothing anew.
deps_key_names() {
  sed -e '/^deps_key_names() {$/,/^}$/d' -e 's/ | deps_key_names | / | /' \
    -e 's/build-libraries\.sh/build.sh/g' -e 's#cmake/toolchains/#cmake/#g'
}

# Runs one named build step with its time, unless its stamp says it is done already:
#   deps_step STAMP_FILE "what" command args...
deps_step() {
  local stamp=$1 what=$2
  shift 2
  if [ -f "$stamp" ]; then
    deps_log "$what: cached"
    return 0
  fi
  deps_log "$what: building"
  local start=$SECONDS
  "$@"
  mkdir -p "$(dirname "$stamp")"
  touch "$stamp"
  deps_log "$what: built in $((SECONDS - start)) s"
}
