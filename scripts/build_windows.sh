#!/bin/sh
# Builds the one-file netcheck.exe for the schools' Windows PCs (x86-64,
# Windows 7 SP1 and later) on this Debian machine with mingw-w64, and the zip
# a school's IT hands out.
#   scripts/build_windows.sh OUTDIR [--server-url URL --probe-domain DOMAIN]
#                            [--placeholder-url] [cmake args...]
# makes OUTDIR/netcheck.exe and OUTDIR/netcheck-windows-VERSION.zip (the
# program, 使用说明.txt and SHA256SUMS). --server-url and --probe-domain are
# the values compiled in (-DNETCHECK_SERVER_URL=, -DNETCHECK_PROBE_DOMAIN=);
# a build for the placeholder server https://report.netcheck.example/ is
# refused unless --placeholder-url says it is meant (the tests' own builds).
# Other arguments go to cmake.
#   NETCHECK_JOBS             parallel jobs (default: the cores)
#   NETCHECK_SIGN_PKCS12      an Authenticode code-signing certificate and key
#                             (.pfx/.p12): netcheck.exe is signed with it
#                             (scripts/sign_windows.sh, which also reads
#                             NETCHECK_SIGN_PASSWORD_FILE and
#                             NETCHECK_SIGN_TIMESTAMP_URL)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
placeholder=https://report.netcheck.example/

usage() {
  echo "usage: $0 OUTDIR [--server-url URL --probe-domain DOMAIN] [--placeholder-url] [cmake args...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
case $1 in -*) usage ;; esac
mkdir -p "$1"
out=$(cd "$1" && pwd)
shift

# The options of this script; everything else is kept for cmake, in order.
allow_placeholder=""
server_url=$placeholder
probe_domain=probe.netcheck.example
cmake_args=""
add_cmake_arg() { cmake_args="$cmake_args $(printf '%s' "$1" | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/")"; }
while [ $# -gt 0 ]; do
  case $1 in
  --placeholder-url) allow_placeholder=yes ;;
  --server-url)
    [ $# -ge 2 ] || usage
    server_url=$2
    add_cmake_arg "-DNETCHECK_SERVER_URL=$2"
    shift ;;
  --probe-domain)
    [ $# -ge 2 ] || usage
    probe_domain=$2
    add_cmake_arg "-DNETCHECK_PROBE_DOMAIN=$2"
    shift ;;
  -DNETCHECK_SERVER_URL=* | -DNETCHECK_SERVER_URL:STRING=*)
    server_url=${1#*=}
    add_cmake_arg "$1" ;;
  -DNETCHECK_PROBE_DOMAIN=* | -DNETCHECK_PROBE_DOMAIN:STRING=*)
    probe_domain=${1#*=}
    add_cmake_arg "$1" ;;
  *) add_cmake_arg "$1" ;;
  esac
  shift
done
if [ "$server_url" = "$placeholder" ] && [ -z "$allow_placeholder" ]; then
  echo "build_windows: refusing to build for the placeholder server $placeholder; give --server-url URL (or --placeholder-url for a test build)" >&2
  exit 2
fi
eval "set -- $cmake_args"

"$root/scripts/setup.sh" >&2
jobs=${NETCHECK_JOBS:-$(getconf _NPROCESSORS_ONLN)}
version=$(sed -n 's/^project(netcheck VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# The agent is compiled with -Werror, so a warning for Windows fails here
# (GCC 12's stringop-overflow guess about std::to_chars stays a warning).
dir="$out/build"
log="$out/build.log"
if ! { cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/windows-mingw-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUNDLED_LIBS=ON -DNETCHECK_BUILD_SERVER=OFF \
    -DNETCHECK_BUILD_TESTS=OFF "-DCMAKE_CXX_FLAGS=-Werror -Wno-error=stringop-overflow" "$@" &&
  cmake --build "$dir" -j"$jobs" --target netcheck; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build_windows: the build failed (whole log: $log)" >&2
  exit 1
fi
# No symbols: they would name every object file by its path on this machine.
/usr/bin/x86_64-w64-mingw32-strip -o "$out/netcheck.exe" "$dir/netcheck.exe"

# Signed before it is packed, so the zip and its checksum hold the signed file.
if [ -n "${NETCHECK_SIGN_PKCS12:-}" ]; then
  "$root/scripts/sign_windows.sh" "$out/netcheck.exe"
fi

# The zip: the program, the instructions in Chinese for the person at the PC
# (UTF-8 with a byte order mark and CRLF line ends, which Notepad on
# Windows 7 shows right) and the program's SHA-256. Fixed times, so the same
# program gives the same zip.
stage="$out/netcheck-windows-$version"
rm -rf "$stage"
mkdir "$stage"
cp "$out/netcheck.exe" "$stage/netcheck.exe"
sha=$(sha256sum "$stage/netcheck.exe" | cut -d' ' -f1)
(cd "$stage" && sha256sum netcheck.exe >SHA256SUMS)
# It names the server and probe domain compiled in, and what to do when
# the upload fails (packaging/schools/report.zh.txt.in, shared by every package).
. "$root/scripts/lib/server_url.sh"
{
  printf '\357\273\277'
  fill_readme "$version" "$sha" "$server_url" "$probe_domain" \
    "$root/packaging/windows/readme.zh.txt.in" "$root/packaging/schools/report.zh.txt.in" |
    sed -e 's/$/\r/'
} >"$stage/使用说明.txt"
mtime=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
/usr/bin/python3 "$root/scripts/windows_zip.py" "$out/netcheck-windows-$version.zip" "$mtime" \
  "$stage/netcheck.exe" "$stage/使用说明.txt" "$stage/SHA256SUMS"
rm -rf "$stage"
echo "$out/netcheck.exe"
echo "$out/netcheck-windows-$version.zip"
