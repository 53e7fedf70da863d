#!/bin/sh
# The wineserver of a test run:
#   wine-server.sh start PREFIX   makes the prefix when needed and starts a persistent server
#   wine-server.sh stop PREFIX    stops the server and every program left in the prefix
# Its streams are not the caller's, so nothing waits on them.
set -eu
action=$1
export WINEPREFIX="$2" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
case "$action" in
  start)
    mkdir -p "$WINEPREFIX"
    # A server already running for the prefix is kept (this one then ends at once).
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine wineboot -i </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
