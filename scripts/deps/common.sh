# Shared by the dependency builds (sourced, not run). Fetches Debian's source packages and
# keeps every build in a cache outside the repository, so a second run reuses it.
#
#   ENVHATCH_DEPS_CACHE   where sources and builds live (default ~/.cache/envhatch-deps)

deps_cache=${ENVHATCH_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/envhatch-deps}
mkdir -p "$deps_cache/src"

deps_log() { echo "deps: $*" >&2; }

# Makes apt-get source work: Debian's source lists beside the binary ones, and dpkg-dev to
# unpack them. Idempotent.
deps_enable_sources() {
  local list=/etc/apt/sources.list.d/envhatch-sources.sources
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  if [ ! -f "$list" ]; then
    deps_log "adding Debian's source package lists ($list)"
    "${sudo[@]}" tee "$list" >/dev/null <<'LIST'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
    "${sudo[@]}" apt-get update -qq
  fi
  if ! command -v dpkg-source >/dev/null; then
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
      dpkg-dev >/dev/null
  fi
}

# Prints the directory of the unpacked source of a Debian source package (the version the
# mirror has now), fetching and unpacking it into the cache the first time. Builds that run at
# the same time (the native and the cross build) take turns here, so each source is fetched once.
deps_source() {
  (
    flock 9
    deps_source_unlocked "$1"
  ) 9>"$deps_cache/src/.lock"
}

deps_source_unlocked() {
  local package=$1 versions version dir unpacked
  versions=$(apt-cache showsrc "$package" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -Vru)
  if [ -z "$versions" ]; then
    deps_enable_sources
    versions=$(apt-cache showsrc "$package" | awk '/^Version:/ { print $2 }' | sort -Vru)
  fi
  # The newest version that the mirror serves: a mirror can list a security update whose
  # source it does not have (yet).
  for version in $versions; do
    dir="$deps_cache/src/$package-$version"
    if [ ! -f "$dir/.unpacked" ]; then
      deps_enable_sources
      deps_log "fetching the source of $package $version"
      rm -rf "$dir" "$dir.tmp"
      mkdir -p "$dir.tmp"
      if ! (cd "$dir.tmp" && apt-get source -qq "$package=$version" >/dev/null 2>&1); then
        deps_log "the source of $package $version cannot be fetched; trying an older one"
        rm -rf "$dir.tmp"
        continue
      fi
      unpacked=$(find "$dir.tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)
      mv "$unpacked" "$dir"
      rm -rf "$dir.tmp"
      touch "$dir/.unpacked"
    fi
    echo "$dir"
    return 0
  done
  deps_log "no source of $package can be fetched"
  return 1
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
