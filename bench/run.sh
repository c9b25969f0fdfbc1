#!/bin/sh
# Builds the Release binary and the benchmark driver in build-bench, and the
# Release binary with bundled libraries in build-bench-bundled, then runs the
# benchmark (as root: it makes a network namespace). Extra arguments go to
# the driver, e.g. `sudo ./bench/run.sh --runs 60` or
# `sudo ./bench/run.sh --profile 'strace -c -f'`.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=ON \
  -DNETCHECK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target netcheck netcheck_bench >/dev/null
# The bundled-library build, timed side by side with the system-library one.
bundled="$root/build-bench-bundled"
cmake -S "$root" -B "$bundled" -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF \
  -DNETCHECK_BUILD_SERVER=OFF -DNETCHECK_BUNDLED_LIBS=ON >/dev/null
cmake --build "$bundled" -j2 --target netcheck >/dev/null
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), build: Release ($(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown))"
exec "$build/bench/netcheck_bench" --bundled "$bundled/netcheck" "$@"
