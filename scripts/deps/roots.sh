#!/usr/bin/env bash
# Makes minimal Debian roots of other releases with debootstrap, once, into the dependency
# cache (each about 215 MB, a few minutes), and prints their directories, one a line. The
# release check runs the static program in them. libnss-myhostname is included on purpose:
# it adds a name-service module to /etc/nsswitch.conf, which the program must never load.
#
#   scripts/deps/roots.sh bullseye trixie
#
# Needs root (debootstrap). The mirror is deb.debian.org; a release that has left it is taken
# from archive.debian.org.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

recipe=$(grep -v -e '^ *#' -e '^ *$' "$0" | sha256sum | cut -c 1-12)
mkdir -p "$deps_cache/roots"

for suite in "$@"; do
  root=$deps_cache/roots/$suite-$recipe
  (
    flock 9
    if [ ! -f "$root/.complete" ]; then
      mirror=http://deb.debian.org/debian
      if ! curl -fsI --max-time 20 "$mirror/dists/$suite/Release" >/dev/null 2>&1; then
        mirror=http://archive.debian.org/debian
      fi
      deps_log "Debian $suite root: debootstrap from $mirror"
      start=$SECONDS
      rm -rf "$root"
      debootstrap --variant=minbase --include=libnss-myhostname "$suite" "$root" "$mirror" \
        >"$deps_cache/roots/$suite.log" 2>&1 || {
        deps_log "debootstrap of $suite failed (log: $deps_cache/roots/$suite.log)"
        exit 1
      }
      # Only what the checks need is kept: no package lists or downloaded packages.
      rm -rf "$root/var/cache/apt/archives/"*.deb "$root/var/lib/apt/lists/"*
      touch "$root/.complete"
      deps_log "Debian $suite root: made in $((SECONDS - start)) s"
    fi
  ) 9>"$deps_cache/roots/$suite.lock"
  echo "$root"
done
