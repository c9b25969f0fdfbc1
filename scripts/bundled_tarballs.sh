#!/bin/sh
# Puts the release tarballs that -DNETCHECK_BUNDLED_LIBS=ON builds from into
# the tarball cache, where CMake finds them instead of downloading. Where the
# upstream sites cannot be reached, they come from Debian's archive: the
# .orig tarball of a Debian source package is the upstream release file, so
# the SHA-256 pinned in cmake/BundledLibs.cmake must match it (zlib's is
# Debian's repack, which the build downloads from Debian's archive too).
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

# fetch FILE SHA256 SOURCE-PACKAGE ORIG-FILE: the cache's FILE is the source
# package's ORIG-FILE in the pool.
fetch() {
  file=$1
  if [ -f "$cache/$file" ] && echo "$2  $cache/$file" | sha256sum -c --status; then
    return 0
  fi
  initial=$(echo "$3" | cut -c1)
  url="$mirror/pool/main/$initial/$3/$4"
  echo "setup: fetching $file from $url"
  rm -f "$cache/$file.part"
  if ! log=$(/usr/lib/apt/apt-helper download-file "$url" "$cache/$file.part" "SHA256:$2" 2>&1); then
    echo "$log" >&2
    echo "setup: could not fetch $file with SHA-256 $2" >&2
    exit 1
  fi
  mv "$cache/$file.part" "$cache/$file"
}

v=$(pinned OPENSSL_VERSION)
fetch "openssl-$v.tar.gz" "$(pinned OPENSSL_SHA256)" openssl "openssl_$v.orig.tar.gz"
v=$(pinned ZLIB_VERSION)
fetch "zlib-$v.dfsg.tar.bz2" "$(pinned ZLIB_SHA256)" zlib "zlib_$v.dfsg.orig.tar.bz2"
v=$(pinned NGHTTP2_VERSION)
fetch "nghttp2-$v.tar.gz" "$(pinned NGHTTP2_SHA256)" nghttp2 "nghttp2_$v.orig.tar.gz"
v=$(pinned CARES_VERSION)
fetch "c-ares-$v.tar.gz" "$(pinned CARES_SHA256)" c-ares "c-ares_$v.orig.tar.gz"
v=$(pinned CURL_VERSION)
fetch "curl-$v.tar.gz" "$(pinned CURL_SHA256)" curl "curl_$v.orig.tar.gz"
