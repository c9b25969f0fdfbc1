#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time
# from its committed seeds. A crash fails the run; its input is kept under
# fuzz/regressions/<target>/ so it is replayed on every later run.
# Usage: scripts/fuzz.sh [seconds per target]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-20}
jobs=$(nproc)

CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNETCHECK_BUILD_FUZZERS=ON -DNETCHECK_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzzers >/dev/null

status=0
for binary in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$binary")
  seeds=fuzz/corpus/$name
  regressions=fuzz/regressions/$name
  mkdir -p "$regressions"
  if [ -n "$(ls -A "$regressions")" ]; then
    "$binary" -runs=0 "$regressions"/* >/dev/null 2>&1 || {
      echo "fuzz: $name fails on a kept regression input"; status=1; continue; }
  fi
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp "$seeds"/* "$work"/ 2>/dev/null || true
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name ok ($(grep -o 'Done [0-9]* runs' "$work.log" | tail -n 1))"
  else
    echo "fuzz: $name FAILED"; tail -n 30 "$work.log"
    for crash in "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-*; do
      [ -e "$crash" ] && cp "$crash" "$regressions"/ && echo "fuzz: kept $regressions/$(basename "$crash")"
    done
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
