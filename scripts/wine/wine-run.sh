#!/bin/sh
# Runs a Windows program under wine in the build's own wine prefix:
#   wine-run.sh PREFIX PROGRAM.exe ARGUMENTS...
# The prefix is made on first use (that takes several seconds). A wineserver that is not
# running yet is started here with no standard stream of ours: one that wine starts itself
# holds the caller's pipes open for seconds after the program has ended.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG="${WINEDEBUG:--all}"
# wine reads the arguments in the character set of the locale: UTF-8 unless one is chosen.
if [ -z "${LC_ALL:-}${LC_CTYPE:-}${LANG:-}" ]; then export LC_CTYPE=C.UTF-8; fi
# No menus, file associations or Mono/Gecko installers.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
mkdir -p "$prefix"
wineserver -p3 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
