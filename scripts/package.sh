#!/bin/sh
# Builds the Debian packages netcheck and netcheck-server into dist/.
# Usage: scripts/package.sh [--build-dir DIR] [--dist DIR] [cmake options...]
#   --build-dir DIR  package from that already configured build tree (the
#                    test command reuses build/); default: a Release build in
#                    build-package/ (NETCHECK_PACKAGE_BUILD), configured with
#                    the cmake options given,
#                    e.g. -DNETCHECK_SERVER_URL=https://report.example-school.edu.cn/
#   --dist DIR       where the packages go (default dist/)
set -eu
cd "$(dirname "$0")/.."
build=${NETCHECK_PACKAGE_BUILD:-build-package}
configure=yes
dist=dist
while [ $# -gt 0 ]; do
  case $1 in
  --build-dir) build=$2; configure=no; shift 2 ;;
  --dist) dist=$2; shift 2 ;;
  *) break ;;
  esac
done
if [ "$configure" = yes ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF "$@" >/dev/null
fi
jobs=$(nproc)
cmake --build "$build" -j"$jobs" --target netcheck netcheck-server
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
mkdir -p "$dist"
rm -f "$dist"/netcheck_*.deb "$dist"/netcheck-server_*.deb
for deb in "$out"/*.deb; do
  mv "$deb" "$dist"/
  echo "package: $dist/$(basename "$deb")"
done
