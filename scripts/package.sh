#!/bin/sh
# Builds the Debian packages netcheck and netcheck-server into dist/.
# Usage: scripts/package.sh [--build-dir DIR] [cmake options...]
#   --build-dir DIR  package from that already configured build tree (the
#                    test command reuses build/); default: a Release build in
#                    build-package/, configured with the cmake options given,
#                    e.g. -DNETCHECK_SERVER_URL=https://report.example-school.edu.cn/
set -eu
cd "$(dirname "$0")/.."
build="build-package"
if [ "${1:-}" = "--build-dir" ]; then
  build=$2
  shift 2
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF "$@" >/dev/null
fi
jobs=$(nproc)
cmake --build "$build" -j"$jobs" --target netcheck netcheck-server
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
mkdir -p dist
rm -f dist/netcheck_*.deb dist/netcheck-server_*.deb
for deb in "$out"/*.deb; do
  mv "$deb" dist/
  echo "package: dist/$(basename "$deb")"
done
