#!/bin/sh
# Sets up, builds (Release) and runs the check once.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF "$@" >/dev/null
cmake --build build-release -j"$(getconf _NPROCESSORS_ONLN)" >/dev/null
exec ./build-release/netcheck
