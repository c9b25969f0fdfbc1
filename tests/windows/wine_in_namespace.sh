#!/bin/sh
# Runs a Windows program under Wine where this script is started (the
# end-to-end tests start it inside their network namespace), with a Wine
# prefix copied from the template for this run alone and the route.exe
# stand-in in its system32. Standard input, output and error are the
# program's; its exit status is this script's.
#   tests/windows/wine_in_namespace.sh ROUTE.exe PROGRAM.exe [ARGS...]
# The Wine server is started first, inside this namespace (sockets follow the
# namespace the server runs in), with its output and that of its background
# processes in /dev/null, so a pipe reading the program's output ends with it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
route=$1
shift
template=$("$here/../../scripts/wine_prefix.sh")
work=$(mktemp -d "${TMPDIR:-/tmp}/netcheck-wine.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all HOME="$work" USER=${USER:-root}
cleanup() {
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
cp -al "$template" "$WINEPREFIX"
# Wine rewrites its registry files in place: copies of this run's own, or the
# run's registry would be written into the template for every later run.
for reg in "$template"/*.reg; do cp --remove-destination "$reg" "$WINEPREFIX/"; done
# A copy of its own, not a link into the template.
system32="$WINEPREFIX/drive_c/windows/system32"
rm -f "$system32/route.exe"
cp "$route" "$system32/route.exe"
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
status=0
/usr/lib/wine/wine64 "$@" || status=$?
exit "$status"
