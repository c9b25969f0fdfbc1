#!/bin/sh
# Runs a Windows test program under Wine, in a network namespace of its own
# with nothing in it (the unit tests need no network) and a Wine prefix copied
# from the template for this run alone (scripts/wine_prefix.sh).
#   tests/windows/run_under_wine.sh PROGRAM.exe [ARGS...]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
template=$("$root/scripts/wine_prefix.sh")
prefix=$(mktemp -d "${TMPDIR:-/tmp}/netcheck-wine.XXXXXX")
trap 'WINEPREFIX="$prefix/p" /usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$prefix"' EXIT INT TERM
cp -al "$template" "$prefix/p"
# Wine rewrites its registry files in place: copies of this run's own, or the
# run's registry would be written into the template for every later run.
for reg in "$template"/*.reg; do cp --remove-destination "$reg" "$prefix/p/"; done
# The server is started first, with its output (and its helpers') in /dev/null;
# the program's own output then ends when the program does.
export WINEPREFIX="$prefix/p" WINEDEBUG=-all
status=0
unshare -n sh -c '/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1; exec /usr/lib/wine/wine64 "$@"' \
  sh "$@" || status=$?
exit "$status"
