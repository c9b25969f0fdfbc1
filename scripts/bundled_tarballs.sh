#!/bin/sh
# Puts the release tarballs that -DNETCHECK_BUNDLED_LIBS=ON builds from into
# the tarball cache, where CMake finds them instead of downloading. Where the
# upstream sites cannot be reached, they come from Debian's archive: the
# .orig tarball of a Debian source package is the upstream release file, so
# the SHA-256 pinned in cmake/BundledLibs.cmake must match it.
#   NETCHECK_TARBALL_CACHE   the cache (default ~/.cache/netcheck-tarballs)
set -eu
cd "$(dirname "$0")/.."
cache=${NETCHECK_TARBALL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/netcheck-tarballs}
mkdir -p "$cache"

pinned() { sed -n "s/^set(NETCHECK_$1 \([^ )]*\))$/\1/p" cmake/BundledLibs.cmake; }

# The mirror apt uses, from deb822 sources or a one-line sources list.
mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
  sed -n 's/^URIs: *\(http[^ ]*debian\)\/* *$/\1/p' | head -n 1)
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list 2>/dev/null |
    sed -n 's/^deb  *\(http[^ ]*debian\)\/* .*/\1/p' | head -n 1)
fi
mirror=${mirror:-http://deb.debian.org/debian}

# fetch NAME VERSION SHA256 SOURCE-PACKAGE
fetch() {
  file=$1-$2.tar.gz
  if [ -f "$cache/$file" ] && echo "$3  $cache/$file" | sha256sum -c --status; then
    return 0
  fi
  initial=$(echo "$4" | cut -c1)
  url="$mirror/pool/main/$initial/$4/$4_$2.orig.tar.gz"
  echo "setup: fetching $file from $url"
  rm -f "$cache/$file.part"
  if ! log=$(/usr/lib/apt/apt-helper download-file "$url" "$cache/$file.part" "SHA256:$3" 2>&1); then
    echo "$log" >&2
    echo "setup: could not fetch $file with SHA-256 $3" >&2
    exit 1
  fi
  mv "$cache/$file.part" "$cache/$file"
}

fetch c-ares "$(pinned CARES_VERSION)" "$(pinned CARES_SHA256)" c-ares
fetch curl "$(pinned CURL_VERSION)" "$(pinned CURL_SHA256)" curl
