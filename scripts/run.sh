#!/bin/sh
# Sets up, builds (Release, in the build folder demo.sh and serve_local.sh
# share) and runs the check once. Arguments are cmake options.
set -eu
cd "$(dirname "$0")/.."
. ./scripts/lib/release_build.sh
./scripts/setup.sh
configure_release "$@"
build_release netcheck
exec "$release_build/netcheck"
