#!/bin/sh
# Builds the one-file netcheck for the schools' Macs on this Debian machine:
# an x86_64 and an arm64 build (macOS 11.0 and later, every library linked
# in) cross-compiled with zig, joined into one universal binary, and the
# tarball a school's IT hands out.
#   scripts/build_macos.sh [--server-url URL] [--probe-domain DOMAIN]
#                          [--placeholder-url] [--sign IDENTITY] OUTDIR [cmake args...]
# makes OUTDIR/netcheck and OUTDIR/netcheck-macos-VERSION.tar.gz for the
# report server URL and the probe domain DOMAIN, which its README names;
# the cmake arguments go to both builds, as with scripts/run.sh
# (-DNETCHECK_SERVER_URL=... there does what --server-url does). A build for
# the placeholder server https://report.netcheck.example/, which reports
# nowhere, is refused unless --placeholder-url says it is meant (the test
# command's own builds). --sign signs the universal binary with a Developer ID
# before it is packed (needs Apple's codesign, so a Mac; see
# packaging/macos/README.md). Without it, the arm64 slice carries the ad-hoc
# signature zig's linker gives it, which is what an arm64 Mac requires.
#   NETCHECK_JOBS   parallel jobs of each build (default: the cores)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/server_url.sh"

usage="usage: $0 [--server-url URL] [--probe-domain DOMAIN] [--placeholder-url] [--sign IDENTITY] OUTDIR [cmake args...]"
identity=""
server_url=""
probe_domain=""
placeholder=no
while [ $# -gt 0 ]; do
  case $1 in
  --sign) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; identity=$2; shift 2 ;;
  --server-url) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; server_url=$2; shift 2 ;;
  --probe-domain) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; probe_domain=$2; shift 2 ;;
  --placeholder-url) placeholder=yes; shift ;;
  -*) echo "$usage" >&2; exit 2 ;;
  *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
outdir=$1
shift
# What the cmake arguments set wins over the defaults, the options over both.
for arg in "$@"; do
  case $arg in
  -DNETCHECK_SERVER_URL=*|-DNETCHECK_SERVER_URL:STRING=*) [ -n "$server_url" ] || server_url=${arg#*=} ;;
  -DNETCHECK_PROBE_DOMAIN=*|-DNETCHECK_PROBE_DOMAIN:STRING=*) [ -n "$probe_domain" ] || probe_domain=${arg#*=} ;;
  esac
done
server_url=${server_url:-$netcheck_placeholder_url}
probe_domain=${probe_domain:-$netcheck_placeholder_domain}
refuse_placeholder_url build_macos "$server_url" "$placeholder"
mkdir -p "$outdir"
out=$(cd "$outdir" && pwd)
set -- "$@" "-DNETCHECK_SERVER_URL=$server_url" "-DNETCHECK_PROBE_DOMAIN=$probe_domain"

"$root/scripts/setup.sh" >&2
zig=$("$root/scripts/macos_toolchain.sh")
jobs=${NETCHECK_JOBS:-$(nproc)}
version=$(sed -n 's/^project(netcheck VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# The agent is compiled with -Werror, so a warning for macOS fails here.
# Both architectures at once: each spends long stretches in serial steps
# (OpenSSL's Configure, libcurl's configure checks) that the other fills.
build() {
  arch=$1
  shift
  dir="$out/build-$arch"
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/macos-zig-toolchain.cmake" \
    -DNETCHECK_MACOS_ARCH="$arch" -DNETCHECK_ZIG="$zig" -DCMAKE_BUILD_TYPE=Release \
    -DNETCHECK_BUNDLED_LIBS=ON -DNETCHECK_BUILD_SERVER=OFF -DNETCHECK_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS=-Werror "$@" &&
    cmake --build "$dir" -j"$jobs" --target netcheck
}
build x86_64 "$@" >"$out/build-x86_64.log" 2>&1 &
x86_64_pid=$!
build arm64 "$@" >"$out/build-arm64.log" 2>&1 &
arm64_pid=$!
failed=""
wait "$x86_64_pid" || failed="$failed x86_64"
wait "$arm64_pid" || failed="$failed arm64"
for arch in $failed; do
  tail -n 40 "$out/build-$arch.log" >&2
  echo "build_macos: the $arch build failed (whole log: $out/build-$arch.log)" >&2
done
[ -z "$failed" ] || exit 1

rm -f "$out/netcheck"
llvm-lipo-14 -create -output "$out/netcheck" "$out/build-x86_64/netcheck" "$out/build-arm64/netcheck"
if [ -n "$identity" ]; then
  command -v codesign >/dev/null || { echo "build_macos: --sign needs codesign (macOS)" >&2; exit 1; }
  codesign --force --options runtime --timestamp --sign "$identity" "$out/netcheck"
fi

# The tarball: the binary, a README in Chinese for the person at the Mac and
# the binary's SHA-256. Fixed owners, order and times, so the same binary
# gives the same tarball.
name="netcheck-macos-$version"
stage="$out/$name"
rm -rf "$stage"
mkdir "$stage"
cp "$out/netcheck" "$stage/netcheck"
chmod 0755 "$stage/netcheck"
sha=$(sha256sum "$stage/netcheck" | cut -d' ' -f1)
(cd "$stage" && sha256sum netcheck >SHA256SUMS)
fill_readme "$version" "$sha" "$server_url" "$probe_domain" "$root/packaging/macos/README.zh.txt.in" \
  "$root/packaging/schools/report.zh.txt.in" >"$stage/README.txt"
mtime=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" -C "$out" -cf - "$name" |
  gzip -9n >"$out/$name.tar.gz"
rm -rf "$stage"
echo "$out/netcheck"
echo "$out/$name.tar.gz"
