#!/bin/sh
# Sets up, builds and runs every test: the whole suite, the agent's suite
# again built with -DNETCHECK_BUNDLED_LIBS=ON, the whole suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (one run under
# valgrind memcheck is part of the plain suite), and each fuzz target for a
# bounded time; the Debian packages are built and checked after the plain
# suite. Any failure or sanitizer report fails the run.
#   NETCHECK_FUZZ_SECONDS   seconds per fuzz target (default 20)
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(getconf _NPROCESSORS_ONLN)

echo "== test suite"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure --timeout 300 -j2

echo "== packages"
./scripts/package.sh --build-dir build
./scripts/check_packages.sh dist

echo "== agent test suite against c-ares and libcurl built from their pinned releases"
# Cases that pin down the system libraries' own behaviour and wording, which
# the newer releases change: c-ares 1.34 asks again after a malformed,
# oversized or lying reply where 1.18 gives up on it, and libcurl 8 words the
# host-name mismatch differently. They run against the system libraries above.
bundled_differs='ArrivalOrderTest.OneTypesAddressesAreEnough/(Malformed|BothMalformed|NoDataABesideMalformed)'
bundled_differs="$bundled_differs|HostileDNSTest.RunEndsWithTheRightProbeLine/(TruncatedAReplyBesideAAAAAnswer|AnswerCountLiesBesideAAAAAnswer|ReplyOver512Bytes)"
bundled_differs="$bundled_differs|certificate for another host name"
cmake -S . -B build-bundled -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETCHECK_BUNDLED_LIBS=ON \
  -DNETCHECK_BUILD_SERVER=OFF >/dev/null
cmake --build build-bundled -j"$jobs"
ctest --test-dir build-bundled --output-on-failure --timeout 300 -j2 -E "$bundled_differs"

echo "== test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DNETCHECK_SANITIZERS=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 600 -j2

echo "== fuzz targets"
./scripts/fuzz.sh "${NETCHECK_FUZZ_SECONDS:-20}"
echo "== all tests passed"
