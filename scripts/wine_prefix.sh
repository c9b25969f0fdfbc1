#!/bin/sh
# Prints the Wine prefix template the Windows tests copy (cp -al) for each
# run, making it first when it is missing. It lives outside the tree, so a
# fresh clone finds it made; making it takes 10-20 s and about 700 MB.
#   NETCHECK_WINE_PREFIX   the template (default /var/cache/netcheck/wine-prefix)
# It is made inside a network namespace of its own, with nothing in it, and
# with every output of Wine's (and of the background processes that inherit
# it) sent to /dev/null.
set -eu
template=${NETCHECK_WINE_PREFIX:-/var/cache/netcheck/wine-prefix}
wine=/usr/lib/wine/wine64
if [ -f "$template/.netcheck-complete" ]; then
  echo "$template"
  exit 0
fi
[ -x "$wine" ] || { echo "wine_prefix: $wine is missing (apt-get install wine64)" >&2; exit 1; }
parent=$(dirname "$template")
mkdir -p "$parent"
part="$template.part-$$"
rm -rf "$part"
echo "wine_prefix: making $template (about 20 s)" >&2
if ! WINEPREFIX="$part" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    unshare -n sh -c "'$wine' wineboot -i && /usr/lib/wine/wineserver -w" </dev/null >/dev/null 2>&1; then
  rm -rf "$part"
  echo "wine_prefix: wineboot failed to make the prefix" >&2
  exit 1
fi
touch "$part/.netcheck-complete"
# Another run may have made it meanwhile; theirs serves as well.
if ! mv -T "$part" "$template" 2>/dev/null; then rm -rf "$part"; fi
echo "$template"
