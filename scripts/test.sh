#!/bin/sh
# Sets up, builds and runs every test: the whole suite, the agent's suite
# again built with -DNETCHECK_BUNDLED_LIBS=ON, the universal Mac binary and
# its tarball built and checked (scripts/check_macos_build.sh), the whole
# suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (one run under
# valgrind memcheck is part of the plain suite), and each fuzz target for a
# bounded time; the Debian packages are built and checked after the plain
# suite. Any failure or sanitizer report fails the run.
#   NETCHECK_FUZZ_SECONDS   seconds per fuzz target (default 20)
set -eu
cd "$(dirname "$0")/.."

# Each stage says how long the one before it took, so a slow stage shows.
run_start=$(date +%s)
stage_start=$run_start
stage_name="setup"
stage() {
  now=$(date +%s)
  echo "== $stage_name took $((now - stage_start)) s"
  stage_name=$1
  stage_start=$now
  echo "== $1"
}

echo "== setup"
./scripts/setup.sh
jobs=$(getconf _NPROCESSORS_ONLN)

stage "test suite"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure --timeout 300 -j2

stage "packages"
./scripts/package.sh --build-dir build
./scripts/check_packages.sh dist

stage "agent test suite against c-ares and libcurl built from their pinned releases"
cmake -S . -B build-bundled -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETCHECK_BUNDLED_LIBS=ON \
  -DNETCHECK_BUILD_SERVER=OFF >/dev/null
cmake --build build-bundled -j"$jobs"
ctest --test-dir build-bundled --output-on-failure --timeout 300 -j2

stage "the Mac binary: x86_64 and arm64 cross-compiled with zig, joined and packed, checked here"
./scripts/build_macos.sh build-macos >/dev/null
./scripts/check_macos_build.sh build-macos

stage "test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DNETCHECK_SANITIZERS=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 600 -j2

stage "fuzz targets"
./scripts/fuzz.sh "${NETCHECK_FUZZ_SECONDS:-20}"
now=$(date +%s)
echo "== $stage_name took $((now - stage_start)) s"
echo "== all tests passed in $((now - run_start)) s"
