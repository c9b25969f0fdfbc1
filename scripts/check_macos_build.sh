#!/bin/sh
# Checks what scripts/build_macos.sh made in OUTDIR, with this machine's
# tools (nothing built for macOS can run here):
# - OUTDIR/netcheck is a universal binary of an x86_64 and an arm64
#   executable for macOS 11.0, loading only the libraries allowed below, with
#   the macOS parts of the code and the libraries in both slices, no path of
#   this machine inside, and a valid signature on the arm64 slice;
# - the agent's sources and its unit tests compile for macOS with
#   -Wall -Wextra -Werror (zig's clang and libc++), and once more with
#   Debian's clang and libc++ headers with libc++'s availability markup for
#   macOS 11.0, so a library feature that Mac lacks fails here;
# - the tarball holds that binary, its README (naming the server and probe
#   domain compiled in) and its SHA-256, and nothing else.
#   scripts/check_macos_build.sh OUTDIR
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out=$(cd "$1" && pwd)
binary="$out/netcheck"
version=$(sed -n 's/^project(netcheck VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
zig=$("$root/scripts/macos_toolchain.sh")
zig_home=$(dirname "$zig")
jobs=${NETCHECK_JOBS:-$(nproc)}

# What the binary may load: the C library, the resolver library (if ever
# linked), the frameworks libcurl uses and Security, where the HTTPS
# client reads the Keychain's trusted roots. A source that needs another
# framework adds it here (and its declarations to cmake/macos-sdk-stubs/).
allowed_libraries="
/usr/lib/libSystem.B.dylib
/usr/lib/libresolv.9.dylib
/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation
/System/Library/Frameworks/CoreServices.framework/Versions/A/CoreServices
/System/Library/Frameworks/Security.framework/Versions/A/Security
/System/Library/Frameworks/SystemConfiguration.framework/Versions/A/SystemConfiguration
"
# Functions that are only there when the macOS branches were compiled:
# c-ares' resolver configuration from configd, libcurl's proxy call,
# OpenSSL's entropy source, the inventory's spawn and interface calls, the
# Keychain reader (netcheck::systemTrustedRoots() of
# agent/reportclient/system_trust_roots_macos.cpp) and its Security calls.
required_symbols="
_ares_init_sysconfig_macos
_Curl_macos_init
__ZN8netcheck18systemTrustedRootsEv
"
required_imports="
_CCRandomGenerateBytes
_SCDynamicStoreCopyProxies
_posix_spawnattr_setflags
_getifaddrs
_SecTrustSettingsCopyCertificates
_SecTrustSettingsCopyTrustSettings
_SecCertificateCopyData
"
# Strings that must be compiled in: the trust store.
required_strings="
/etc/ssl/cert.pem
"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# shellcheck source=scripts/lib/checks.sh
. "$root/scripts/lib/checks.sh"

echo "-- $binary"
description=$(file -b "$binary")
echo "  file: $description"
case $description in
*"Mach-O universal binary with 2 architectures"*"x86_64"*"arm64"*) ok "universal, x86_64 and arm64" ;;
*) bad "not a universal binary of x86_64 and arm64" ;;
esac
archs=$(llvm-lipo-14 -archs "$binary" | xargs)
[ "$archs" = "x86_64 arm64" ] && ok "lipo: $archs" || bad "lipo lists '$archs'"
echo "  size: $(stat -c %s "$binary") bytes"

for arch in x86_64 arm64; do
  slice="$work/netcheck-$arch"
  llvm-lipo-14 -thin "$arch" -output "$slice" "$binary"
  echo "-- $arch slice ($(stat -c %s "$slice") bytes)"
  headers=$(llvm-objdump-14 --macho --private-headers "$slice")
  echo "$headers" | grep -q "^ *MH_MAGIC_64 .* EXECUTE " && ok "an executable" || bad "not an executable"
  minos=$(echo "$headers" | sed -n '/cmd LC_BUILD_VERSION/,/ntools/s/^ *minos //p')
  [ "$minos" = "11.0" ] && ok "LC_BUILD_VERSION minos $minos" || bad "minos is '$minos', not 11.0"

  loaded=$(llvm-otool-14 -L "$slice" | tail -n +2 | sed 's/^[[:space:]]*//; s/ (compatibility.*//')
  echo "$loaded" | sed 's/^/  loads: /'
  for library in $loaded; do
    echo "$allowed_libraries" | grep -qxF "$library" || bad "loads $library, which is not allowed"
  done
  echo "$loaded" | grep -qxF /usr/lib/libSystem.B.dylib || bad "does not load libSystem"

  symbols=$(llvm-nm-14 "$slice")
  for symbol in $required_symbols; do
    echo "$symbols" | grep -q " [Tt] $symbol\$" && ok "defines $symbol" || bad "$symbol is missing"
  done
  for symbol in $required_imports; do
    echo "$symbols" | grep -q " U $symbol\$" && ok "imports $symbol" || bad "does not import $symbol"
  done
  for text in $required_strings; do
    grep -qaF "$text" "$slice" && ok "holds \"$text\"" || bad "\"$text\" is not in it"
  done

  # No folder of this machine: the build trees, the caches, the sources.
  for path in /tmp/ /root/ /home/ /work/ "$out" "$root" "$zig_home" "${HOME:-/root}"; do
    found=$(grep -aoF "$path" "$slice" | head -n 3 || true)
    if [ -n "$found" ]; then
      bad "names $path: $(strings -a "$slice" | grep -F "$path" | head -n 3 | tr '\n' ' ')"
    fi
  done
  ok "names no path of this machine"

  if signature=$("$root/scripts/macho_signature.py" "$slice"); then
    ok "$signature"
  elif [ "$arch" = arm64 ]; then
    bad "arm64 slice: $signature (an arm64 Mac refuses to start it)"
  else
    echo "  note: $arch slice: $signature (Intel Macs start unsigned binaries)"
  fi
done

# The compile checks. The agent's sources were compiled by both builds with
# -Werror (scripts/build_macos.sh); the unit tests are compiled here with
# zig for x86_64, then everything once more with Debian's clang-14 and
# libc++-14 headers, availability markup on.
echo "-- the agent's sources and unit tests, compiled for macOS with -Wall -Wextra -Werror"
for arch in x86_64 arm64; do
  grep -q '^CMAKE_CXX_FLAGS:[A-Z]*=.*-Werror' "$out/build-$arch/CMakeCache.txt" &&
    ok "agent sources: the $arch build compiled them with -Wall -Wextra -Werror" ||
    bad "the $arch build did not use -Werror"
done
build="$out/build-x86_64"
# Every source a Mac build may compile: the Windows platform files are not among them.
sources=$(cd "$root" && find agent common -name '*.cpp' ! -name '*_windows.cpp' ! -path 'agent/windows/*' | sort)
unit_tests=$(cd "$root/tests" && awk '
  /netcheck_add_test\(/ { collecting = ($0 ~ /netcheck_add_test\([A-Za-z_]+ unit /); dir = FILENAME }
  collecting {
    for (i = 1; i <= NF; i++) if ($i ~ /\.cpp\)?$/) {
      f = $i; sub(/\)$/, "", f); d = dir; sub(/CMakeLists.txt$/, "", d); print "tests/" d f
    }
  }
  collecting && /\)/ { collecting = 0 }' */CMakeLists.txt | grep -v '^tests/windows/' | sort)
includes="-I$root -I$root/agent -I$build/agent/generated -I$root/tests/support
  -isystem $build/macos-toolchain/host/usr/include"
for dir in $(sed -n 's/^NETCHECK_BUNDLED_INCLUDE_DIRS:INTERNAL=//p' "$build/CMakeCache.txt" | tr ';' ' '); do
  includes="$includes -isystem $dir"
done
flags="-std=c++20 -Wall -Wextra -Werror $includes -DCURL_STATICLIB -DCARES_STATICLIB"

# compile_all NAME FILES COMPILER ARGS...: each file, in parallel; the
# object (if any) goes to a scratch file.
compile_all() {
  name=$1
  files=$2
  shift 2
  mkdir -p "$work/objects"
  if (cd "$root" && echo $files | tr ' ' '\n' |
    xargs -P "$jobs" -I{} sh -c 'o="$0/$(echo {} | tr / _).o"; "$@" -c -o "$o" {} 2>&1 || { echo "in {}"; exit 255; }' \
      "$work/objects" "$@") >"$work/compile.log" 2>&1; then
    ok "$name: $(echo $files | wc -w) files"
  else
    head -n 60 "$work/compile.log"
    bad "$name"
  fi
  rm -rf "$work/objects"
}
compile_all "unit tests, zig c++ for x86_64-macos.11.0" "$unit_tests" "$build/macos-toolchain/zig-c++" -g0 $flags

# libc++'s availability markup is what Xcode's libc++ has; Debian's headers
# switch it off in __config_site, so a copy without that line comes first.
mkdir -p "$work/libcxx-config"
grep -v '_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS' /usr/lib/llvm-14/include/c++/v1/__config_site \
  >"$work/libcxx-config/__config_site"
libc="$zig_home/lib/libc/include"
compile_all "sources and unit tests, clang-14 and libc++-14 with availability markup at macOS 11.0" \
  "$sources $unit_tests" clang++-14 -fsyntax-only \
  -target x86_64-apple-macos11.0 -nostdinc++ -nostdlibinc -isystem "$work/libcxx-config" \
  -isystem /usr/lib/llvm-14/include/c++/v1 -isystem "$root/cmake/macos-sdk-stubs/include" \
  -F"$root/cmake/macos-sdk-stubs/Frameworks" -isystem "$libc/x86_64-macos.11-none" \
  -isystem "$libc/any-macos.11-any" -isystem "$libc/any-macos-any" $flags
echo "  note: the unit tests are compiled, not run: nothing built for macOS runs on this machine"

echo "-- $out/netcheck-macos-$version.tar.gz"
tarball="$out/netcheck-macos-$version.tar.gz"
listing=$(tar -tzvf "$tarball" | awk '{ print $1, $2, $6 }')
expected="drwxr-xr-x 0/0 netcheck-macos-$version/
-rw-r--r-- 0/0 netcheck-macos-$version/README.txt
-rw-r--r-- 0/0 netcheck-macos-$version/SHA256SUMS
-rwxr-xr-x 0/0 netcheck-macos-$version/netcheck"
if [ "$listing" = "$expected" ]; then
  ok "holds netcheck, README.txt and SHA256SUMS, owned by root"
else
  bad "holds something else:"
  echo "$listing" | sed 's/^/    /'
fi
tar -xzf "$tarball" -C "$work"
unpacked="$work/netcheck-macos-$version"
cmp -s "$unpacked/netcheck" "$binary" && ok "its netcheck is the binary checked above" ||
  bad "its netcheck differs from $binary"
(cd "$unpacked" && sha256sum -c --quiet SHA256SUMS) && ok "SHA256SUMS: $(cut -d' ' -f1 "$unpacked/SHA256SUMS")" ||
  bad "SHA256SUMS does not match"
sha=$(sha256sum "$binary" | cut -d' ' -f1)
grep -qF "$sha" "$unpacked/README.txt" && ok "README.txt gives the SHA-256" || bad "README.txt lacks the SHA-256"
grep -q '@[A-Z0-9]*@' "$unpacked/README.txt" && bad "README.txt has an unfilled @...@" || true
# The server and probe domain compiled in are the ones the README names.
for setting in NETCHECK_SERVER_URL NETCHECK_PROBE_DOMAIN; do
  value=$(sed -n "s/^$setting:STRING=//p" "$out/build-x86_64/CMakeCache.txt")
  grep -qaF "$value" "$binary" && ok "the binary holds $setting $value" ||
    bad "the binary lacks $setting $value"
  grep -qF "$value" "$unpacked/README.txt" && ok "README.txt names $value" ||
    bad "README.txt does not name $setting $value"
done

finish_checks check_macos_build
