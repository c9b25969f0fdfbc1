#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The server benchmark: every figure side by side in one run on this machine, everything on
# 127.0.0.1. Parts (all of them when none is named), each in bench/server/parts/NAME.sh:
#   ip        GET /api/ip over TLS keep-alive: netcheck-server next to a private nginx answering
#             the same JSON with the same certificate (and next to each --baseline build)
#   submit    POST of a real 6 KB record into SQLite and into a private PostgreSQL 15, next to
#             the bare-insert ceiling of each; the records stored are counted against the
#             acknowledged ones
#   memory    1,000 idle keep-alive TLS connections, each after one request: netcheck-server
#             next to nginx, per connection
#   overview  the overview page (its filters, a search, deep pages) and pages of
#             /admin/api/schools at --schools schools and --records records, on SQLite and on
#             PostgreSQL, for this build and each --baseline, each on a copy of the same database
#   login     /healthz and /api/ip latency (p50, p99) alone and during a flood of wrong admin
#             logins from many addresses (plain HTTP behind a trusted proxy)
#   limiter   memory after 1,000,000 client addresses through the rate limiter
#   bodies    peak memory with 1,000 connections each sending a body of 1 MiB - 1, plain HTTP
#             and TLS, default body budget; the cost of one connection with a body in flight
#   scaling   submissions and /api/ip with 1, 2 and 4 I/O threads on 1, 2 and 4 cores
#   batch     the writer's batch size against throughput and p99 (serve --writer-batch when the
#             server has it, else the store's writer through netcheck_store_bench --max-batch)
#
# Cores: with 4 cores or more, each server and its peer (nginx, the bare-insert program,
# PostgreSQL) run on cores 0,1 with 2 threads (2 nginx workers), and wrk and the other clients on
# cores 2,3 (the scaling part uses cores 0-3 for the server); the build and the database fill run
# on cores 4-7 when the machine has 8. --server-cores, --client-cores and --build-cores move them
# (for a machine whose first cores are busy with other work). With fewer than 4 cores nothing is
# pinned, and the output says so. wrk runs -t2 -c64; ip and submit take --rounds interleaved rounds of --seconds each.
#
# Usage: sudo bench/server/run.sh [--seconds N] [--rounds N] [--schools N] [--records N]
#          [--filled-db FILE] [--filled-pg DIR] [--baseline [LABEL=]BIN]... [--lock FILE]
#          [--out FILE] [--server-cores LIST] [--client-cores LIST] [--build-cores LIST]
#          [--build-type TYPE]
#          [--profile] [PART...]
#   --filled-db FILE  the overview's database: filled there first when FILE does not exist
#                     (through the store's own insert path; minutes), copied when it does
#   --filled-pg DIR   the same for PostgreSQL: a data folder of its own holding the database
#                     "overview", filled there first (by the first --baseline's server_bench_fill
#                     beside its binary when there is one, so that every build can read it)
#   --baseline [LABEL=]BIN  another netcheck-server binary (an older build) in the ip and
#                     submit rounds, interleaved with the others; repeatable
#   --lock FILE       hold flock(FILE) around each part's measurement only (not the build or the
#                     fill), so other users of the quiet cores get turns between parts
#   --out FILE        also write the figures, ready for bench/RESULTS.md, to FILE
#   --server-cores LIST, --client-cores LIST, --build-cores LIST  taskset core lists (such as
#                     4,5) for the servers and their peers, for wrk and the other clients, and for
#                     the build and the fill, instead of 0,1, 2,3 and 4-7
#   --build-type TYPE  CMAKE_BUILD_TYPE of the build made here (Release), e.g. RelWithDebInfo to
#                     match --baseline builds made that way
#   --profile         sample netcheck-server with perf during the first ip and submit rounds
# Needs root (PostgreSQL runs as the postgres user), wrk, nginx, openssl, curl, python3,
# sqlite3, perf (for --profile) and PostgreSQL 15. Every server it starts is stopped on exit.

# Core lists such as 0,1 are single words here.
# shellcheck disable=SC2054
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/server"
build="$root/build-bench"
command_line="bench/server/run.sh $*"
seconds=5
rounds=3
schools=100000
records=1000000
filled=""
filled_pg=""
pg_overview_data=""
profile=""
lock=""
out=""
baseline_labels=()
baseline_bins=()
parts=()
server_cores=0,1
client_cores=2,3
build_cores=4-7
build_type=Release
all_parts=(ip submit memory overview login limiter bodies scaling batch)
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --schools) schools=$2; shift 2 ;;
    --records) records=$2; shift 2 ;;
    --filled-db) filled=$2; shift 2 ;;
    --filled-pg) filled_pg=$2; shift 2 ;;
    --profile) profile=1; shift ;;
    --lock) lock=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --server-cores) server_cores=$2; shift 2 ;;
    --client-cores) client_cores=$2; shift 2 ;;
    --build-cores) build_cores=$2; shift 2 ;;
    --build-type) build_type=$2; shift 2 ;;
    --baseline)
      if [[ "$2" == *=* ]]; then
        baseline_labels+=("${2%%=*}"); baseline_bins+=("${2#*=}")
      else
        baseline_labels+=("baseline $(basename "$(dirname "$(dirname "$2")")")")
        baseline_bins+=("$2")
      fi
      [ -x "${baseline_bins[-1]}" ] || { echo "not an executable: ${baseline_bins[-1]}" >&2; exit 2; }
      shift 2 ;;
    ip|submit|memory|overview|login|limiter|bodies|scaling|batch) parts+=("$1"); shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ ${#parts[@]} -gt 0 ] || parts=("${all_parts[@]}")

# --- cores -------------------------------------------------------------------------------------
cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  pinned=1
  on_server=(taskset -c "$server_cores")
  on_client=(taskset -c "$client_cores")
  placement="pinned: each server and its peer on cores $server_cores, wrk and the other clients on cores $client_cores"
else
  pinned=""
  on_server=()
  on_client=()
  placement="NOT pinned: only $cores cores to run on (fewer than 4), so servers, peers and clients share them"
fi
if [ "$cores" -ge 8 ]; then
  on_build=(taskset -c "$build_cores")
  build_jobs=4
else
  on_build=()
  build_jobs=$cores
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
echo "building $build_type in $build ..."
mkdir -p "$build"
if ! { "${on_build[@]}" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$build_type" \
         -DNETCHECK_BUILD_TESTS=ON -DNETCHECK_BUILD_BENCH=ON "${launcher[@]}" &&
       "${on_build[@]}" cmake --build "$build" -j"$build_jobs" --target netcheck-server \
         server_bench_fill server_bench_bare_insert netcheck_store_bench; } >"$build/bench-build.log" 2>&1; then
  tail -n 30 "$build/bench-build.log" >&2
  echo "the build failed; its output is in $build/bench-build.log" >&2
  exit 1
fi
server="$build/netcheck-server"

work=$(mktemp -d /tmp/netcheck-serverbench-XXXXXX)
chmod 755 "$work"
summary="$work/summary.md"
: >"$summary"
pids=()
pgdata=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ -n "$pg_overview_data" ] && [ -e "$pg_overview_data/postmaster.pid" ]; then
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pg_overview_data" -m fast -w -t 30 \
      stop >/dev/null 2>&1 || true
  fi
  if [ -n "$pgdata" ]; then
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pgdata" -m fast -w -t 30 \
      stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if [ -n "$lock" ]; then exec 9>>"$lock"; fi
holdLock() {
  [ -n "$lock" ] || return 0
  flock 9
  echo "(holding $lock from $(date -u +%H:%M:%S))"
}
dropLock() {
  [ -n "$lock" ] || return 0
  flock -u 9
  echo "(released $lock at $(date -u +%H:%M:%S))"
}


commit=$(git -C "$root" rev-parse --short HEAD)
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] || commit="$commit + local changes"
model=$(lscpu | sed -n 's/^Model name: *//p')
started=$(date -u '+%Y-%m-%d %H:%M UTC')
online=$(getconf _NPROCESSORS_ONLN)
[ "$online" = "$cores" ] || cores_note=" ($online online, $cores of them given to this run)"
machine="$model, $cores cores${cores_note:-} ($(uname -r)), load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "machine: $machine"
echo "cores: $placement"
echo "date: $started, commit $commit, $build_type build"
ulimit -n 20000

# One certificate for every server.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# --- helpers and parts -------------------------------------------------------------------------
# shellcheck source=common.sh
. "$here/common.sh"
# shellcheck source=parts/ip.sh
. "$here/parts/ip.sh"
# shellcheck source=parts/submit.sh
. "$here/parts/submit.sh"
# shellcheck source=parts/memory.sh
. "$here/parts/memory.sh"
# shellcheck source=parts/overview.sh
. "$here/parts/overview.sh"
# shellcheck source=parts/login.sh
. "$here/parts/login.sh"
# shellcheck source=parts/limiter.sh
. "$here/parts/limiter.sh"
# shellcheck source=parts/bodies.sh
. "$here/parts/bodies.sh"
# shellcheck source=parts/scaling.sh
. "$here/parts/scaling.sh"
# shellcheck source=parts/batch.sh
. "$here/parts/batch.sh"

# --- run ---------------------------------------------------------------------------------------
for part in "${parts[@]}"; do
  [ "$part" != overview ] || { fillOverview; fillOverviewPostgres; }
  [ "$part" = scaling ] || [ "$part" = batch ] || holdLock
  "part_$part"
  [ "$part" = scaling ] || [ "$part" = batch ] || dropLock
done

{
  echo "## Report server side by side ($started, commit $commit)"
  echo
  echo "Command: \`$command_line\`. Machine: $machine. Cores: $placement. $build_type build."
  cat "$summary"
} >"$work/figures.md"
echo
echo "server log lines: $(wc -l <"$work/server.log" 2>/dev/null || echo 0)," \
  "last: $(tail -n 1 "$work/server.log" 2>/dev/null | cut -c1-200)"
echo
echo "==== figures for bench/RESULTS.md ===="
cat "$work/figures.md"
[ -z "$out" ] || cp "$work/figures.md" "$out"
