#!/bin/sh
# Makes every package for schools for one report server, into OUTDIR, ready
# for `netcheck-server serve --downloads OUTDIR`:
#   OUTDIR/netcheck-windows-VERSION.zip            (scripts/build_windows.sh)
#   OUTDIR/netcheck-macos-VERSION.tar.gz           (scripts/build_macos.sh)
#   OUTDIR/netcheck-linux-x86_64-VERSION.tar.gz    the one-file binary
#   OUTDIR/netcheck_VERSION_amd64.deb              (scripts/package.sh)
#   OUTDIR/SHA256SUMS, OUTDIR/manifest.json
# Each package is checked as its own build is checked (check_macos_build.sh,
# check_packages.sh, the Windows check, the one-file binary's libraries and
# an offline run), its compiled-in server and probe domain are read back
# from the binary and its README, and the manifest is checked against the
# files.
#
#   scripts/release.sh --server-url https://REPORT-SERVER/ --probe-domain DOMAIN
#                      [--placeholder-url] [--without-windows]
#                      [--reuse-linux BINARY] [--reuse-macos DIR] [--reuse-deb FILE]
#                      [--reuse-windows DIR] OUTDIR
# --reuse-* takes a package a build of the same server made and checked
# already (the test command's stages) instead of building it again; it is
# still read back for the server and probe domain. --without-windows leaves
# the Windows zip out. The builds go to build-for-schools/ in the repository
# (NETCHECK_SCHOOL_BUILDS).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/server_url.sh"

usage="usage: $0 --server-url https://REPORT-SERVER/ --probe-domain DOMAIN [--placeholder-url] [--without-windows] [--reuse-linux BINARY] [--reuse-macos DIR] [--reuse-deb FILE] [--reuse-windows DIR] OUTDIR"
server_url="" probe_domain="" placeholder=no windows=yes
reuse_linux="" reuse_macos="" reuse_deb="" reuse_windows=""
while [ $# -gt 0 ]; do
  case $1 in
  --server-url | --probe-domain | --reuse-linux | --reuse-macos | --reuse-deb | --reuse-windows)
    [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
    case $1 in
    --server-url) server_url=$2 ;;
    --probe-domain) probe_domain=$2 ;;
    --reuse-linux) reuse_linux=$(realpath "$2") ;;
    --reuse-macos) reuse_macos=$(realpath "$2") ;;
    --reuse-deb) reuse_deb=$(realpath "$2") ;;
    --reuse-windows) reuse_windows=$(realpath "$2") ;;
    esac
    shift 2 ;;
  --placeholder-url) placeholder=yes; shift ;;
  --without-windows) windows=no; shift ;;
  -*) echo "$usage" >&2; exit 2 ;;
  *) break ;;
  esac
done
[ $# -eq 1 ] && [ -n "$server_url" ] && [ -n "$probe_domain" ] || { echo "$usage" >&2; exit 2; }

# The URL goes into the binaries, the READMEs and sed: a plain https root only.
if ! printf '%s\n' "$server_url" | grep -Eqx 'https://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._~/-]*)?'; then
  echo "release: --server-url must be an https:// URL of the report server (https://HOST[:PORT]/), not '$server_url'" >&2
  exit 2
fi
case $server_url in */) ;; *) server_url="$server_url/" ;; esac
if ! printf '%s\n' "$probe_domain" | grep -Eqx '[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+\.?'; then
  echo "release: --probe-domain must be a DNS name such as probe.example.edu.cn, not '$probe_domain'" >&2
  exit 2
fi
refuse_placeholder_url release "$server_url" "$placeholder"
placeholder_flag=""
[ "$placeholder" = yes ] && placeholder_flag=--placeholder-url

mkdir -p "$1"
out=$(cd "$1" && pwd)
work=${NETCHECK_SCHOOL_BUILDS:-$root/build-for-schools}
mkdir -p "$work"
version=$(sed -n 's/^project(netcheck VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
commit=$(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)
if [ "$commit" != unknown ] && ! git -C "$root" diff --quiet HEAD -- 2>/dev/null; then
  commit="$commit-modified"
fi
mtime=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
say() { echo "release: $*"; }
die() { echo "release: $*" >&2; exit 1; }

# holds_server FILE WHAT: FILE (a binary or a README) names this server and
# this probe domain.
holds_server() {
  grep -qaF "$server_url" "$1" || die "$2 does not hold the server $server_url"
  grep -qaF "$probe_domain" "$1" || die "$2 does not hold the probe domain $probe_domain"
}

# publish FILE NAME: into OUTDIR under NAME, replacing the old one whole.
publish() {
  cp "$1" "$out/.$2.tmp"
  mv -f "$out/.$2.tmp" "$out/$2"
}

entries=""
add_entry() { entries="$entries
$1"; }

# -- Windows
if [ -n "$reuse_windows" ] || [ "$windows" = yes ]; then
  if [ -n "$reuse_windows" ]; then
    windir=$reuse_windows
    say "Windows: reusing $windir"
  elif [ -x "$root/scripts/build_windows.sh" ]; then
    windir="$work/windows"
    say "Windows: building (log: $windir.log)"
    "$root/scripts/build_windows.sh" "$windir" --server-url "$server_url" \
      --probe-domain "$probe_domain" $placeholder_flag >"$windir.log" 2>&1 ||
      { tail -n 30 "$windir.log" >&2; die "the Windows build failed (log: $windir.log)"; }
    if [ -x "$root/scripts/check_windows_build.sh" ]; then
      "$root/scripts/check_windows_build.sh" "$windir" >"$windir.check.log" 2>&1 ||
        { tail -n 30 "$windir.check.log" >&2; die "the Windows check failed"; }
      say "Windows: checked by check_windows_build.sh"
    fi
  else
    die "scripts/build_windows.sh is not in this tree, so there is no Windows zip; give --without-windows to release the other packages alone"
  fi
  zip=$(ls "$windir"/netcheck-windows-*.zip 2>/dev/null | head -n 1)
  [ -n "$zip" ] || die "no netcheck-windows-*.zip in $windir"
  mkdir "$scratch/windows"
  (cd "$scratch/windows" && unzip -q "$zip")  # unzip reads the names' UTF-8 field
  exe=$(find "$scratch/windows" -name netcheck.exe | head -n 1)
  readme=$(find "$scratch/windows" -name '使用说明.txt' | head -n 1)
  [ -n "$exe" ] && [ -n "$readme" ] || die "$zip lacks netcheck.exe or its README"
  holds_server "$exe" "netcheck.exe in $zip"
  holds_server "$readme" "the README in $zip"
  name=$(basename "$zip")
  publish "$zip" "$name"
  add_entry "$name=Windows 版|windows|x86_64|$readme"
else
  say "Windows: left out (--without-windows)"
fi

# -- macOS
if [ -n "$reuse_macos" ]; then
  macdir=$reuse_macos
  say "macOS: reusing $macdir"
else
  macdir="$work/macos"
  say "macOS: building (log: $macdir.log)"
  "$root/scripts/build_macos.sh" --server-url "$server_url" --probe-domain "$probe_domain" \
    $placeholder_flag "$macdir" >"$macdir.log" 2>&1 ||
    { tail -n 30 "$macdir.log" >&2; die "the Mac build failed (log: $macdir.log)"; }
  "$root/scripts/check_macos_build.sh" "$macdir" >"$macdir.check.log" 2>&1 ||
    { tail -n 40 "$macdir.check.log" >&2; die "the Mac check failed (log: $macdir.check.log)"; }
  say "macOS: checked by check_macos_build.sh"
fi
tarball="$macdir/netcheck-macos-$version.tar.gz"
[ -f "$tarball" ] || die "no $tarball"
mkdir "$scratch/macos"
tar -xzf "$tarball" -C "$scratch/macos"
holds_server "$scratch/macos/netcheck-macos-$version/netcheck" "netcheck in $tarball"
holds_server "$scratch/macos/netcheck-macos-$version/README.txt" "README.txt in $tarball"
publish "$tarball" "netcheck-macos-$version.tar.gz"
add_entry "netcheck-macos-$version.tar.gz=macOS 版|macos|universal (x86_64, arm64)|$scratch/macos/netcheck-macos-$version/README.txt"

# -- Linux, the one-file binary
if [ -n "$reuse_linux" ]; then
  binary=$reuse_linux
  say "Linux: reusing $binary"
else
  linuxdir="$work/linux"
  say "Linux: building the one-file binary (log: $linuxdir.log)"
  {
    cmake -S "$root" -B "$linuxdir" -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF \
      -DNETCHECK_BUILD_SERVER=OFF -DNETCHECK_BUNDLED_LIBS=ON \
      -DNETCHECK_SERVER_URL="$server_url" -DNETCHECK_PROBE_DOMAIN="$probe_domain" &&
      cmake --build "$linuxdir" -j"$(getconf _NPROCESSORS_ONLN)" --target netcheck
  } >"$linuxdir.log" 2>&1 || { tail -n 30 "$linuxdir.log" >&2; die "the Linux build failed"; }
  binary="$linuxdir/netcheck"
fi
holds_server "$binary" "$binary"
# The one-file binary needs the C library and nothing else.
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | xargs)
case " $needed " in
*" libc.so.6 "*) ;;
*) die "$binary does not load libc.so.6: $needed" ;;
esac
for lib in $needed; do
  case $lib in
  libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2) ;;
  *) die "$binary loads $lib; the one-file binary must need only the C library" ;;
  esac
done
say "Linux: loads only $needed"
# One whole run with no network at all (loopback down, an empty resolver
# list): it must reach its end and say the upload failed.
if [ "$(id -u)" -eq 0 ]; then
  : >"$scratch/resolv.conf"
  run=$(timeout 60 unshare --net --mount sh -c \
    'mount --bind "$1" /etc/resolv.conf && exec env -i PATH=/usr/bin:/bin "$2"' sh \
    "$scratch/resolv.conf" "$binary" </dev/null 2>&1) && status=0 || status=$?
  case $run in
  *上报失败*) [ "$status" -eq 0 ] || die "$binary ran offline with exit $status" ;;
  *) die "$binary offline run: $run" ;;
  esac
  say "Linux: ran offline to its end"
else
  say "Linux: the offline run needs root (a network namespace); not run"
fi
name="netcheck-linux-x86_64-$version"
stage="$scratch/linux/$name"
mkdir -p "$stage"
cp "$binary" "$stage/netcheck"
strip --strip-unneeded "$stage/netcheck" 2>/dev/null || true
chmod 0755 "$stage/netcheck"
sha=$(sha256sum "$stage/netcheck" | cut -d' ' -f1)
(cd "$stage" && sha256sum netcheck >SHA256SUMS)
fill_readme "$version" "$sha" "$server_url" "$probe_domain" "$root/packaging/linux/README.zh.txt.in" \
  "$root/packaging/schools/report.zh.txt.in" >"$stage/README.txt"
chmod 0644 "$stage/README.txt" "$stage/SHA256SUMS"
chmod 0755 "$stage"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" -C "$scratch/linux" -cf - "$name" |
  gzip -9n >"$scratch/$name.tar.gz"
holds_server "$stage/README.txt" "README.txt in $name.tar.gz"
publish "$scratch/$name.tar.gz" "$name.tar.gz"
add_entry "$name.tar.gz=Linux 版（单文件）|linux|x86_64|$stage/README.txt"

# -- the .deb
if [ -n "$reuse_deb" ]; then
  deb=$reuse_deb
  say "deb: reusing $deb"
else
  debdir="$work/deb"
  say "deb: building (log: $debdir.log)"
  (cd "$root" && NETCHECK_PACKAGE_BUILD="$debdir/build" ./scripts/package.sh --dist "$debdir/dist" \
    -DNETCHECK_SERVER_URL="$server_url" -DNETCHECK_PROBE_DOMAIN="$probe_domain") \
    >"$debdir.log" 2>&1 || { tail -n 30 "$debdir.log" >&2; die "the package build failed"; }
  "$root/scripts/check_packages.sh" "$debdir/dist" >"$debdir.check.log" 2>&1 ||
    { tail -n 40 "$debdir.check.log" >&2; die "the package check failed (log: $debdir.check.log)"; }
  say "deb: checked by check_packages.sh"
  deb=$(ls "$debdir"/dist/netcheck_*.deb)
fi
mkdir "$scratch/deb"
dpkg-deb -x "$deb" "$scratch/deb"
holds_server "$scratch/deb/usr/bin/netcheck" "/usr/bin/netcheck in $deb"
holds_server "$scratch/deb/usr/share/doc/netcheck/README.zh.txt" "README.zh.txt in $deb"
dpkg-deb -f "$deb" Description | grep -qF "$server_url" ||
  die "the Description of $deb does not name $server_url"
name=$(basename "$deb")
publish "$deb" "$name"
add_entry "$name=Debian / Ubuntu 安装包（.deb）|linux|$(dpkg-deb -f "$deb" Architecture)|$scratch/deb/usr/share/doc/netcheck/README.zh.txt"

# -- the manifest, then everything checked against it
old_ifs=$IFS
IFS='
'
# shellcheck disable=SC2086 # one entry a line
"$root/scripts/release_manifest.py" write "$out" --server-url "$server_url" \
  --probe-domain "$probe_domain" --version "$version" --commit "$commit" $entries
IFS=$old_ifs
"$root/scripts/release_manifest.py" check "$out" --server-url "$server_url" --probe-domain "$probe_domain"
(cd "$out" && sha256sum -c --quiet SHA256SUMS) || die "SHA256SUMS does not match the files"
say "made for $server_url (probe domain $probe_domain), commit $commit:"
sed 's/^[0-9a-f]*  /  /' "$out/SHA256SUMS"
