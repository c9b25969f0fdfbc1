#!/bin/sh
# Sets up, builds and runs every test. The whole suite runs once, built with
# AddressSanitizer and UndefinedBehaviorSanitizer; a plain RelWithDebInfo
# build then makes the programs the Debian packages carry and runs the tests
# whose check the sanitizers would weaken (the valgrind memcheck run, the
# tight memory bounds, the million-address rate table). After them: the
# packages, the agent's suite again built with -DNETCHECK_BUNDLED_LIBS=ON,
# the universal Mac binary and its tarball (scripts/check_macos_build.sh),
# those packages gathered by scripts/release.sh with their manifest checked,
# and each fuzz target for a bounded time. Any failure or sanitizer report
# fails the run. Every build goes through ccache; its hit rate is printed.
#   NETCHECK_FUZZ_SECONDS   seconds per fuzz target (default 20)
#   NETCHECK_CCACHE_SIZE    the compiler cache's bound (default 12G)
set -eu
cd "$(dirname "$0")/.."

# Each stage says how long the one before it took, so a slow stage shows.
run_start=$(date +%s)
stage_start=$run_start
stage_name="setup"
stage_times=""
stage() {
  now=$(date +%s)
  echo "== $stage_name took $((now - stage_start)) s"
  stage_times="$stage_times
  $((now - stage_start)) s	$stage_name"
  stage_name=$1
  stage_start=$now
  echo "== $1"
}

echo "== setup"
./scripts/setup.sh
# The cores this run may use (taskset and cgroup limits included).
jobs=$(nproc)
# Tests spend much of their time waiting on processes and peers, so two per
# core keep the cores busy; the timing-sensitive ones wait for events.
test_jobs=$((jobs * 2))

ccache --max-size "${NETCHECK_CCACHE_SIZE:-12G}" >/dev/null
ccache_counts() {
  ccache --print-stats | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 }
    $1 == "cache_miss" { miss += $2 }
    END { print hit + 0, miss + 0 }'
}
ccache_before=$(ccache_counts)

sanitizer_env() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"
}

# The tests whose check is weaker, or absent, in a sanitized build; they run
# again in the plain build. Keep this list beside the #ifdefs it mirrors.
plain_only_tests='RunsCleanUnderMemcheck|AMillionClientAddressesKeepTheRateTableAtItsSize|HostileHttpsTest\.'
plain_only_targets="netcheck netcheck-server e2e_tests admin_hostile_clients_tests"

stage "build with AddressSanitizer and UndefinedBehaviorSanitizer"
# -O1, as the sanitizers' own documentation advises: far quicker tests than
# -O0, and every report still points at its line.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DNETCHECK_SANITIZERS=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"

stage "the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
sanitizer_env ctest --test-dir build-asan --output-on-failure --timeout 600 -j"$test_jobs"

stage "plain build: the packaged programs and the tests that need them unsanitized"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# shellcheck disable=SC2086
cmake --build build -j"$jobs" --target $plain_only_targets
ctest --test-dir build --output-on-failure --timeout 300 -j"$test_jobs" -R "$plain_only_tests" \
  --no-tests=error

stage "packages"
./scripts/package.sh --build-dir build
./scripts/check_packages.sh dist

stage "agent test suite against c-ares and libcurl built from their pinned releases"
# Make, not Ninja: the pinned libraries' own makefiles then join the build's job server.
cmake -S . -B build-bundled -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETCHECK_BUNDLED_LIBS=ON \
  -DNETCHECK_BUILD_SERVER=OFF >/dev/null
cmake --build build-bundled -j"$jobs"
ctest --test-dir build-bundled --output-on-failure --timeout 300 -j"$test_jobs"

stage "the Mac binary: x86_64 and arm64 cross-compiled with zig, joined and packed, checked here"
./scripts/build_macos.sh --placeholder-url build-macos >/dev/null
./scripts/check_macos_build.sh build-macos

stage "the Windows program: cross-built with mingw-w64 and checked, its unit tests and end-to-end runs under Wine"
./scripts/build_windows.sh build-windows --placeholder-url >/dev/null
./scripts/check_windows_build.sh build-windows
cmake -S . -B build-windows-tests -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows-mingw-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUNDLED_LIBS=ON >/dev/null
cmake --build build-windows-tests -j"$jobs" >/dev/null
ctest --test-dir build-windows-tests --output-on-failure --timeout 300 -j"$test_jobs"
# The end-to-end runs of netcheck.exe, beside build-bundled's Linux binary
# (the same library releases, so the same bytes).
NETCHECK_WINDOWS_EXE="$PWD/build-windows/netcheck.exe" \
NETCHECK_WINDOWS_ROUTE_EXE="$PWD/build-windows-tests/tests/windows/route.exe" \
  ctest --test-dir build-bundled --output-on-failure --timeout 600 -j"$test_jobs" -L wine

stage "release.sh: the stages' packages gathered for one server, read back, the manifest checked"
# The packages the stages above built and checked, for the placeholder server.
rm -rf build-release-packages
./scripts/release.sh --placeholder-url --server-url https://report.netcheck.example/ \
  --probe-domain probe.netcheck.example --reuse-windows build-windows \
  --reuse-linux build-bundled/netcheck --reuse-macos build-macos \
  --reuse-deb "$(ls dist/netcheck_*.deb)" build-release-packages

stage "fuzz targets"
./scripts/fuzz.sh "${NETCHECK_FUZZ_SECONDS:-20}"

now=$(date +%s)
echo "== $stage_name took $((now - stage_start)) s"
stage_times="$stage_times
  $((now - stage_start)) s	$stage_name"
ccache_after=$(ccache_counts)
echo "$ccache_before $ccache_after" | awk '{
  hit = $3 - $1; miss = $4 - $2
  printf "== compiler cache: %d hits, %d misses (%.0f%% hit)\n", hit, miss, (hit + miss) ? 100 * hit / (hit + miss) : 0 }'
echo "== stage times:$stage_times"
echo "== all tests passed in $((now - run_start)) s"
