#!/usr/bin/env bash
# Installs the Debian package with dpkg, checks the installed program, its bash completion in
# a fresh interactive shell and its manual page, then removes the package and checks that its
# files are gone. An envhatch package installed before (by an earlier run) is replaced.
#
#   packaging/check-package.sh build-release/envhatch_VERSION_ARCH.deb
#
# A package for another architecture cannot be installed here; its control data and file list
# are checked instead:
#   packaging/check-package.sh --contents dist/envhatch_VERSION_arm64.deb arm64
# Every run checks the mode and owner of each entry first: directories 0755, the program
# 0755, other files 0644, all root's. That they do not depend on the umask of whoever packs is
# checked by packing the build directory's package under umask 0000 (into a temporary
# directory) and checking just that:
#   packaging/check-package.sh --open-umask build-release
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Prints each entry of the package whose mode or owner is wrong; fails when there is one.
check_modes() {
  dpkg-deb -c "$1" | awk '
    { want = "-rw-r--r--" }
    $NF ~ /\/$/ { want = "drwxr-xr-x" }
    $NF == "./usr/bin/envhatch" { want = "-rwxr-xr-x" }
    $1 != want || $2 != "root/root" {
      printf "check-package: FAILED: %s is %s %s, not %s root/root\n", $NF, $1, $2, want
      bad = 1
    }
    END { exit bad }' >&2
}

if [ "${1-}" = --open-umask ]; then
  packed=$(mktemp -d)
  trap 'rm -rf "$packed"' EXIT
  (umask 0000 && cd "$2" && cpack --config CPackConfig.cmake -B "$packed" >/dev/null)
  for package in "$packed"/envhatch_*.deb; do
    check_modes "$package" || exit 1
  done
  echo "check-package: packed under umask 0000: every entry's mode and owner" >&2
  exit 0
fi

if [ "${1-}" = --contents ]; then
  package=$2 architecture=$3
  failures=0
  check_modes "$package" || failures=1
  info=$(dpkg-deb -I "$package")
  contents=$(dpkg-deb -c "$package" | awk '{ print $NF }')
  echo "$info" | grep -qx " Architecture: $architecture" || {
    echo "check-package: FAILED: $package is not for $architecture" >&2
    failures=1
  }
  for file in ./usr/bin/envhatch ./usr/share/bash-completion/completions/envhatch \
    ./usr/share/zsh/site-functions/_envhatch ./usr/share/fish/vendor_completions.d/envhatch.fish \
    ./usr/share/man/man1/envhatch.1 ./usr/share/doc/envhatch/copyright; do
    echo "$contents" | grep -qxF "$file" || {
      echo "check-package: FAILED: $package lacks $file" >&2
      failures=1
    }
  done
  [ "$failures" -eq 0 ] && echo "check-package: $package: $architecture, all files" >&2
  exit "$failures"
fi
package=$1
check_modes "$package" || exit 1

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
log() { echo "check-package: $*" >&2; }
failures=0
fail() {
  log "FAILED: $*"
  failures=$((failures + 1))
}
installed() {
  dpkg-query -W -f='${Status}' envhatch 2>/dev/null | grep -q 'install ok installed'
}

# Container images often tell dpkg to leave out manual pages; the package's own page is
# installed all the same, so that it can be checked.
options=()
if grep -rqsE '^path-exclude[= ]+/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/; then
  log "note: dpkg here excludes /usr/share/man (/etc/dpkg/dpkg.cfg.d); including envhatch.1"
  options+=(--path-include='/usr/share/man/man1/envhatch.1*')
fi

if installed; then
  log "removing the envhatch package installed before"
  "${sudo[@]}" dpkg -r envhatch >/dev/null
fi
trap 'if installed; then "${sudo[@]}" dpkg -r envhatch >/dev/null; fi' EXIT
"${sudo[@]}" dpkg -i "${options[@]}" "$package" >/dev/null
files=$(dpkg-query -L envhatch)

for file in /usr/bin/envhatch /usr/share/bash-completion/completions/envhatch \
  /usr/share/zsh/site-functions/_envhatch /usr/share/fish/vendor_completions.d/envhatch.fish \
  /usr/share/man/man1/envhatch.1; do
  [ -f "$file" ] || fail "$file is not installed"
done

version=$(/usr/bin/envhatch --version) || fail "/usr/bin/envhatch --version failed"
case $version in
  "envhatch version v"*) log "installed: $version" ;;
  *) fail "/usr/bin/envhatch --version printed '$version'" ;;
esac

python3 "$here/check_completion.py" || fail "bash completion"

page=$(MANWIDTH=80 man -P cat envhatch 2>/dev/null) || fail "man envhatch failed"
for expected in 'ENVHATCH(1)' 'envhatch - load secrets' 'COMMANDS' 'envhatch env [flags]' \
  '--unquoted'; do
  grep -qF -- "$expected" <<<"$page" || fail "man envhatch does not show '$expected'"
done
[ "$failures" -eq 0 ] && log "man envhatch shows the page"

"${sudo[@]}" dpkg -r envhatch >/dev/null
installed && fail "envhatch is still installed after dpkg -r"
while read -r file; do
  [ -d "$file" ] && continue  # directories are shared with other packages
  [ -e "$file" ] && fail "$file is left after dpkg -r"
done <<<"$files"

if [ "$failures" -ne 0 ]; then
  log "$failures check(s) failed"
  exit 1
fi
log "the package installs, works and uninstalls cleanly"
