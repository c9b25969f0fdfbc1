#!/bin/bash
# The server benchmark: every figure side by side in one run on this machine, everything on
# 127.0.0.1. Parts (all of them when none is named):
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
# on cores 4-7 when the machine has 8. With fewer than 4 cores nothing is pinned, and the output
# says so. wrk runs -t2 -c64; ip and submit take --rounds interleaved rounds of --seconds each.
#
# Usage: sudo bench/server/run.sh [--seconds N] [--rounds N] [--schools N] [--records N]
#          [--filled-db FILE] [--filled-pg DIR] [--baseline [LABEL=]BIN]... [--lock FILE]
#          [--out FILE]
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
  on_server=(taskset -c 0,1)
  on_client=(taskset -c 2,3)
  placement="pinned: each server and its peer on cores 0,1, wrk and the other clients on cores 2,3"
else
  pinned=""
  on_server=()
  on_client=()
  placement="NOT pinned: only $cores cores to run on (fewer than 4), so servers, peers and clients share them"
fi
if [ "$cores" -ge 8 ]; then
  on_build=(taskset -c 4-7)
  build_jobs=4
else
  on_build=()
  build_jobs=$cores
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
echo "building Release in $build ..."
mkdir -p "$build"
if ! { "${on_build[@]}" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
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

# --- small helpers -----------------------------------------------------------------------------
note() { printf '%s\n' "$*" >>"$summary"; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
# Integers with thousands separators: 12345 -> 12,345.
commas() { printf '%.0f' "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'; }
# "met" when the awk condition holds: verdict 'a >= 1.1 * b' a=1 b=2
verdict() {
  local cond=$1; shift
  local args=() kv
  for kv in "$@"; do args+=(-v "$kv"); done
  awk "${args[@]}" "BEGIN {print (($cond) ? \"**met**\" : \"**not met**\")}"
}
kib() { awk -v k="$1" 'BEGIN {printf "%.1f", k}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
waitForPort() {  # PORT: up to 15 s
  for _ in $(seq 150); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}
stopPid() {  # PID: SIGTERM, then up to 10 s
  kill "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null || true
}
# Resident memory (VmRSS) and its peak (VmHWM) of a process and its children (nginx's workers),
# in KiB, summed.
procField() {  # FIELD PID
  local total=0 pid value
  for pid in "$2" $(pgrep -P "$2" || true); do
    value=$(awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}
rssOf() { procField VmRSS "$1"; }
hwmOf() { procField VmHWM "$1"; }
socketsOf() {  # PID: open sockets of it and its children
  local n=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    n=$((n + $({ find "/proc/$pid/fd" -lname 'socket:*' 2>/dev/null || true; } | wc -l)))
  done
  echo "$n"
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
echo "date: $started, commit $commit, Release build"
ulimit -n 20000

# One certificate for every server.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# --- the servers -------------------------------------------------------------------------------
server_pid=""
server_port=""
# DATABASE_URL [extra options]; SERVER_BIN overrides the binary, ON overrides the cores (a
# taskset prefix, word-split), THREADS the I/O threads (2).
startServer() {
  local url=$1; shift
  local on=("${on_server[@]}")
  [ -z "${ON:-}" ] || read -r -a on <<<"$ON"
  server_port=$(freePort)
  "${on[@]}" "${SERVER_BIN:-$server}" serve --listen "127.0.0.1:$server_port" \
    --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --database "$url" --submit-rate 0 \
    --threads "${THREADS:-2}" "$@" 2>>"$work/server.log" 9>&- &
  server_pid=$!
  pids+=("$server_pid")
  waitForPort "$server_port"
}
# Plain HTTP on loopback behind a "proxy" at 127.0.0.1, as deploy/ runs it.
startPlainServer() {  # DATABASE_URL [extra options]
  local url=$1; shift
  server_port=$(freePort)
  "${on_server[@]}" "${SERVER_BIN:-$server}" serve --listen "127.0.0.1:$server_port" --plain-http \
    --trusted-proxy 127.0.0.1/32 --database "$url" --threads 2 "$@" 2>>"$work/server.log" 9>&- &
  server_pid=$!
  pids+=("$server_pid")
  waitForPort "$server_port"
}

nginx_pid=""
nginx_port=""
startNginx() {
  nginx_port=$(freePort)
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/logs/access.log;
  keepalive_timeout 90s;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /api/ip {
      default_type application/json;
      return 200 '{"ip":"\$remote_addr"}';
    }
  }
}
EOF
  "${on_server[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' 9>&- &
  nginx_pid=$!
  pids+=("$nginx_pid")
  waitForPort "$nginx_port"
}
nginx_version=$(nginx -v 2>&1 | sed 's/.*nginx\///')

pg_port=""
startPostgres() {  # on the server's cores: the store is the server's peer
  [ -z "$pgdata" ] || return 0
  local dir="$work/pg"
  pg_port=$(freePort)
  mkdir -p "$dir"
  chown postgres "$dir"
  pgdata="$dir/data"
  runuser -u postgres -- /usr/lib/postgresql/15/bin/initdb -D "$pgdata" -U postgres -A trust \
    -E UTF8 >/dev/null
  "${on_server[@]}" runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pgdata" \
    -l "$dir/log" -w -t 30 -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $dir -c max_connections=200" \
    start >/dev/null 9>&-
}
freshPostgres() {  # NAME: a new empty database; prints its URL
  runuser -u postgres -- /usr/lib/postgresql/15/bin/createdb -h 127.0.0.1 -p "$pg_port" \
    -U postgres "$1"
  echo "postgresql://postgres@127.0.0.1:$pg_port/$1"
}
pgCount() {  # DATABASE SQL
  psql -h 127.0.0.1 -p "$pg_port" -U postgres -tAc "$2" "$1"
}

topSymbols() {  # PERF_DATA: the hottest symbols, by self time
  perf report -i "$1" --no-children --stdio -g none --sort dso,symbol 2>/dev/null \
    | grep -E '^ +[0-9]' | head -n 14 | cut -c1-150 || true
}

# Sectors (512 bytes) written so far to the disk holding the work folder, by every process: the
# disk is shared with whatever else runs on the machine, which pinning cores does not isolate.
disk=$(basename "$(df --output=source "$work" | tail -n 1)")
sectorsWritten() { awk -v d="$disk" '$3 == d {print $10; found = 1} END {if (!found) print 0}' /proc/diskstats; }

# --- wrk ---------------------------------------------------------------------------------------
# OUT SCRIPT URL: wrk -t2 -c64 for --seconds, on the client cores (ON_WRK overrides them); its
# lines are kept in OUT and shown.
wrkRun() {
  local on=("${on_client[@]}")
  [ -z "${ON_WRK:-}" ] || read -r -a on <<<"$ON_WRK"
  RECORD_FILE="$here/record.json" "${on[@]}" wrk -t2 -c64 -d"${seconds}s" --latency -s "$2" "$3" \
    >"$1" 2>&1 || true
  grep -E '^(status|latency|Non-2xx|Socket errors)' "$1" | sed 's/^/    /' || true
}
okRate() { sed -n 's/^status 200: [0-9]* (\([0-9]*\)\/s)$/\1/p' "$1" | grep . || echo 0; }
okCount() { sed -n 's/^status 200: \([0-9]*\) .*/\1/p' "$1" | grep . || echo 0; }
notOK() {  # replies other than 200 and socket errors, or nothing
  { grep -E '^status [0-9]+:' "$1" | grep -v '^status 200:' | cut -d' ' -f2-3
    grep -E '^Socket errors' "$1"; } | tr '\n' ' ' | sed 's/ $//' || true
}
p50Of() { sed -n 's/^latency p50 \([0-9.]*\) ms.*/\1/p' "$1" | grep . || echo 0; }
p99Of() { sed -n 's/^latency p50 [0-9.]* ms, p99 \([0-9.]*\) ms.*/\1/p' "$1" | grep . || echo 0; }

# --- the parts ---------------------------------------------------------------------------------
# The per-round figures are kept as words of one string each.
# shellcheck disable=SC2086
part_ip() {
  echo
  echo "== GET /api/ip over TLS keep-alive, wrk -t2 -c64 -d${seconds}s, $rounds rounds, interleaved"
  local -A port rates p50s p99s errors
  local labels=() i t
  startServer "sqlite:$work/ip.db"
  local main_pid=$server_pid
  port[server]=$server_port
  startNginx
  port[nginx]=$nginx_port
  local order=(server nginx)
  labels+=(server nginx)
  local base_pids=()
  for i in "${!baseline_bins[@]}"; do
    SERVER_BIN=${baseline_bins[$i]} startServer "sqlite:$work/ip-baseline-$i.db"
    port[b$i]=$server_port
    base_pids+=("$server_pid")
    order+=("b$i")
  done
  local n=${#order[@]} round k
  for round in $(seq "$rounds"); do
    for k in $(seq 0 $((n - 1))); do
      t=${order[$(((k + round - 1) % n))]}  # each round starts with the next one
      echo "-- $t, round $round"
      if [ -n "$profile" ] && [ "$round" = 1 ] && [ "$t" = server ]; then
        perf record -g -o "$work/perf-ip.data" -p "$main_pid" -- sleep "$seconds" >/dev/null 2>&1 &
        local perf_pid=$!
      fi
      wrkRun "$work/ip-$t-$round.txt" "$here/ip.lua" "https://127.0.0.1:${port[$t]}/api/ip"
      if [ -n "$profile" ] && [ "$round" = 1 ] && [ "$t" = server ]; then
        wait "$perf_pid" || true
        topSymbols "$work/perf-ip.data"
      fi
      rates[$t]+=" $(okRate "$work/ip-$t-$round.txt")"
      p50s[$t]+=" $(p50Of "$work/ip-$t-$round.txt")"
      p99s[$t]+=" $(p99Of "$work/ip-$t-$round.txt")"
      errors[$t]+="$(notOK "$work/ip-$t-$round.txt")"
    done
  done
  echo "-- replies: netcheck-server $(curl -sk "https://127.0.0.1:${port[server]}/api/ip")," \
    "nginx $(curl -sk "https://127.0.0.1:$nginx_port/api/ip")"
  stopPid "$main_pid"
  stopPid "$nginx_pid"
  for i in "${base_pids[@]}"; do stopPid "$i"; done

  local nginx_rate nginx_p99
  nginx_rate=$(median ${rates[nginx]}); nginx_p99=$(median ${p99s[nginx]})
  note ""
  note "### GET /api/ip over TLS keep-alive"
  note ""
  note "wrk -t2 -c64, $rounds round(s) of $seconds s, interleaved (each round starts with the next server);" \
    "every server on the same cores with 2 I/O threads or 2 workers; nginx $nginx_version with its" \
    "access log on, answering the same JSON with the same certificate."
  note ""
  note "| server | req/s, median | each round | p50, median | p99, median | of nginx's rate |"
  note "|---|---:|---|---:|---:|---:|"
  local label
  for t in "${order[@]}"; do
    case $t in
      server) label="netcheck-server ($commit)" ;;
      nginx) label="nginx $nginx_version, 2 workers" ;;
      b*) label="${baseline_labels[${t#b}]}" ;;
    esac
    local rate p99 p50 each=""
    rate=$(median ${rates[$t]}); p50=$(median ${p50s[$t]}); p99=$(median ${p99s[$t]})
    for i in ${rates[$t]}; do each+="${each:+ · }$(commas "$i")"; done
    note "| $label | $(commas "$rate") | $each | $p50 ms | $p99 ms | $(ratio "$rate" "$nginx_rate") |"
    [ -z "${errors[$t]}" ] || note "|  | not 200: ${errors[$t]} | | | | |"
  done
  local server_rate server_p99
  server_rate=$(median ${rates[server]}); server_p99=$(median ${p99s[server]})
  note ""
  note "- At least 1.1 times nginx's rate: $(verdict 'a >= 1.1 * b' a="$server_rate" b="$nginx_rate")" \
    "($(ratio "$server_rate" "$nginx_rate") of nginx's)."
  note "- p99 no higher than nginx's: $(verdict 'a <= b' a="$server_p99" b="$nginx_p99")" \
    "($server_p99 ms against $nginx_p99 ms)."
}

# shellcheck disable=SC2086
part_submit() {
  echo
  echo "== POST /api/client_submit, $(wc -c <"$here/record.json") byte record," \
    "wrk -t2 -c64 -d${seconds}s, --submit-rate 0, $rounds rounds"
  startPostgres
  local round bare_rows=50000 url out
  local -A rates p50s p99s bare
  local checks=()
  # KEY URL [BIN]: one wrk run into a fresh database, then its rows counted; KEY is the store
  # (sqlite, postgres), with -bN for the Nth --baseline, whose binary BIN is.
  submitRound() {
    local kind=$1 url=$2 stored acked
    out="$work/submit-$kind-$round.txt"
    echo "-- $kind, round $round"
    SERVER_BIN=${3:-$server} startServer "$url"
    local sectors_before
    sectors_before=$(sectorsWritten)
    if [ -n "$profile" ] && [ "$round" = 1 ]; then
      perf record -g -o "$work/perf-submit.data" -p "$server_pid" -- sleep "$seconds" \
        >/dev/null 2>&1 &
      local perf_pid=$!
    fi
    wrkRun "$out" "$here/submit.lua" "https://127.0.0.1:$server_port/api/client_submit"
    local disk_rate
    disk_rate=$(awk -v a="$sectors_before" -v b="$(sectorsWritten)" -v t="$seconds" \
      'BEGIN {printf "%.0f", (b - a) * 512 / 1e6 / t}')
    [ -z "$profile" ] || [ "$round" != 1 ] || { wait "$perf_pid" || true; topSymbols "$work/perf-submit.data"; }
    stopPid "$server_pid"
    if [[ "$kind" == sqlite* ]]; then
      stored=$(sqlite3 "${url#sqlite:}" 'SELECT count(*) FROM records')
      rm -f "${url#sqlite:}"*
    else
      stored=$(pgCount "${url##*/}" 'SELECT count(*) FROM records')
    fi
    acked=$(okCount "$out")
    echo "    acknowledged $acked, stored $stored"
    rates[$kind]+=" $(okRate "$out")"; p50s[$kind]+=" $(p50Of "$out")"; p99s[$kind]+=" $(p99Of "$out")"
    # Every acknowledged record is stored; the ones still in flight when wrk stopped (at most
    # one per connection) are committed too.
    if [ "$stored" -ge "$acked" ] && [ "$stored" -le $((acked + 64)) ]; then
      checks+=("$kind round $round: $(commas "$acked") acknowledged, $(commas "$stored") stored: ok; the disk wrote $disk_rate MB/s meanwhile")
    else
      checks+=("$kind round $round: $(commas "$acked") acknowledged, $(commas "$stored") stored: **WRONG**; the disk wrote $disk_rate MB/s meanwhile")
    fi
    local others
    others=$(notOK "$out")
    [ -z "$others" ] || checks+=("$kind round $round, not 200: $others")
  }
  bareRound() {  # KIND URL
    echo "-- bare insert, $1, round $round"
    local sectors_before took
    sectors_before=$(sectorsWritten)
    "${on_server[@]}" "$build/bench/server_bench_bare_insert" "$2" "$bare_rows" "$here/record.json" \
      | tee "$work/bare.txt" | sed 's/^/    /'
    took=$(sed -n 's/.*transaction, \([0-9.]*\) s,.*/\1/p' "$work/bare.txt")
    checks+=("bare insert $1 round $round: the disk wrote $(awk -v a="$sectors_before" \
      -v b="$(sectorsWritten)" -v t="${took:-0}" 'BEGIN {printf "%.0f", (t > 0 ? (b - a) * 512 / 1e6 / t : 0)}') MB/s meanwhile")
    bare[$1]+=" $(sed -n 's/.*, \([0-9]*\) rows\/s$/\1/p' "$work/bare.txt")"
    [ "$1" != sqlite ] || rm -f "${2#sqlite:}"*
  }
  for round in $(seq "$rounds"); do
    submitRound sqlite "sqlite:$work/submit-$round.db"
    bareRound sqlite "sqlite:$work/bare-$round.db"
    submitRound postgres "$(freshPostgres "submit$round")"
    bareRound postgres "$(freshPostgres "bare$round")"
    for i in "${!baseline_bins[@]}"; do
      submitRound "sqlite-b$i" "sqlite:$work/submit-b$i-$round.db" "${baseline_bins[$i]}"
      submitRound "postgres-b$i" "$(freshPostgres "submit_b${i}_$round")" "${baseline_bins[$i]}"
    done
  done

  local kind rate p50 p99 ceiling each
  local -A med_rate med_p99 med_ceiling
  note ""
  note "### POST /api/client_submit"
  note ""
  note "The $(wc -c <"$here/record.json")-byte record of bench/server/record.json, wrk -t2 -c64, --submit-rate 0," \
    "$rounds round(s) of $seconds s, each into a fresh database; the bare insert (server_bench_bare_insert)" \
    "puts $(commas $bare_rows) rows of the same record in one transaction with prepared statements" \
    "(SQLite, WAL, synchronous FULL) or pipelined (PostgreSQL 15, fsync on), on the same cores as" \
    "the server; PostgreSQL runs on those cores too."
  note ""
  note "| store | server | acknowledged/s, median | each round | p50, median | p99, median | bare ceiling, median (each) | of the ceiling |"
  note "|---|---|---:|---|---:|---:|---:|---:|"
  local keys=(sqlite postgres) store who
  for i in "${!baseline_bins[@]}"; do keys+=("sqlite-b$i" "postgres-b$i"); done
  for kind in "${keys[@]}"; do
    store=${kind%-b*}
    who="netcheck-server ($commit)"
    [ "$kind" = "$store" ] || who=${baseline_labels[${kind#*-b}]}
    rate=$(median ${rates[$kind]}); p50=$(median ${p50s[$kind]}); p99=$(median ${p99s[$kind]})
    ceiling=$(median ${bare[$store]})
    each=""; for i in ${rates[$kind]}; do each+="${each:+ · }$(commas "$i")"; done
    local beach=""; for i in ${bare[$store]}; do beach+="${beach:+ · }$(commas "$i")"; done
    note "| $([ "$store" = sqlite ] && echo SQLite || echo 'PostgreSQL 15') | $who | $(commas "$rate") | $each |" \
      "$p50 ms | $p99 ms | $(commas "$ceiling") ($beach) | $(ratio "$rate" "$ceiling") |"
    med_rate[$kind]=$rate; med_p99[$kind]=$p99; med_ceiling[$kind]=$ceiling
  done
  note ""
  note "- SQLite, at least half the bare ceiling: $(verdict 'a >= 0.5 * b' a="${med_rate[sqlite]}" b="${med_ceiling[sqlite]}")" \
    "($(ratio "${med_rate[sqlite]}" "${med_ceiling[sqlite]}"))."
  note "- SQLite, at least 5,000/s: $(verdict 'a >= 5000' a="${med_rate[sqlite]}") ($(commas "${med_rate[sqlite]}")/s)."
  note "- SQLite, p99 under 25 ms: $(verdict 'a < 25' a="${med_p99[sqlite]}") (${med_p99[sqlite]} ms)."
  note "- PostgreSQL, at least 0.7 of its bare pipelined ceiling:" \
    "$(verdict 'a >= 0.7 * b' a="${med_rate[postgres]}" b="${med_ceiling[postgres]}") ($(ratio "${med_rate[postgres]}" "${med_ceiling[postgres]}"))."
  note "- Every acknowledged record committed (counted in the database after the server stopped;" \
    "the disk's writes are every process's, this run's and the machine's other work's):"
  for i in "${checks[@]}"; do note "  - $i"; done
}

part_memory() {
  echo
  echo "== memory of netcheck-server and nginx: idle, then 1000 idle keep-alive TLS connections"
  startServer "sqlite:$work/memory.db" --max-connections-per-address 10000
  startNginx
  sleep 1
  local -A idle busy sockets answered
  local target pid port client
  for target in server nginx; do
    if [ "$target" = server ]; then port=$server_port; pid=$server_pid; else port=$nginx_port; pid=$nginx_pid; fi
    idle[$target]=$(rssOf "$pid")
    rm -f "$work/ready"
    "${on_client[@]}" python3 "$here/idle_connections.py" 127.0.0.1 "$port" 1000 30 "$work/ready" \
      >"$work/idle.txt" &
    client=$!
    pids+=("$client")
    for _ in $(seq 600); do [ -e "$work/ready" ] && break; sleep 0.1; done
    sleep 1
    busy[$target]=$(rssOf "$pid")
    sockets[$target]=$(socketsOf "$pid")
    answered[$target]=$(head -n 1 "$work/idle.txt")
    echo "$target: idle ${idle[$target]} KiB, with 1000 idle connections ${busy[$target]} KiB," \
      "${sockets[$target]} sockets; ${answered[$target]}"
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
  done
  stopPid "$server_pid"
  stopPid "$nginx_pid"
  local per_server per_nginx
  per_server=$(awk -v a="${busy[server]}" -v b="${idle[server]}" 'BEGIN {printf "%.1f", (a - b) / 1000}')
  per_nginx=$(awk -v a="${busy[nginx]}" -v b="${idle[nginx]}" 'BEGIN {printf "%.1f", (a - b) / 1000}')
  note ""
  note "### 1,000 idle keep-alive TLS connections, each after one GET /api/ip"
  note ""
  note "Resident memory (VmRSS from /proc, nginx's master and 2 workers summed), the connections" \
    "held by bench/server/idle_connections.py; netcheck-server with --threads 2."
  note ""
  note "| server | idle | with 1,000 idle connections | sockets open | per connection |"
  note "|---|---:|---:|---:|---:|"
  note "| netcheck-server ($commit) | $(mib "${idle[server]}") MiB | $(mib "${busy[server]}") MiB | ${sockets[server]} | $per_server KiB |"
  note "| nginx $nginx_version, 2 workers | $(mib "${idle[nginx]}") MiB | $(mib "${busy[nginx]}") MiB | ${sockets[nginx]} | $per_nginx KiB |"
  note ""
  note "- No more memory a connection than nginx's: $(verdict 'a <= b' a="$per_server" b="$per_nginx")" \
    "($(ratio "$per_server" "$per_nginx") times nginx's)."
}

fillOverview() {
  db="$work/big.db"
  if [ -n "$filled" ] && [ -e "$filled" ]; then
    cp "$filled" "$db"
    fill_note="copied from $filled"
    [ ! -e "$filled.fill.txt" ] || fill_note+=" ($(cat "$filled.fill.txt"))"
  else
    echo "filling $schools schools, $records records (minutes) ..."
    "${on_build[@]}" "$build/bench/server_bench_fill" "sqlite:$db" "$schools" "$records" \
      | tee "$work/fill.txt"
    fill_note="filled by server_bench_fill at $commit: $(cat "$work/fill.txt")"
    if [ -n "$filled" ]; then
      cp "$db" "$filled"
      echo "$fill_note" >"$filled.fill.txt"
      fill_note+=", kept in $filled"
    fi
  fi
  db_schools=$(sqlite3 "$db" 'SELECT count(*) FROM schools')
  db_records=$(sqlite3 "$db" 'SELECT count(*) FROM records')
  echo "database: $db_schools schools, $db_records records, $(du -h "$db" | cut -f1); $fill_note"
}

# The overview's requests on one server: a session through the login form and an API token of
# its database, then each request timed by curl. LABEL DATABASE_URL BIN
overviewRows() {
  local label=$1 url=$2 bin=$3
  printf 'bench-password-%s\n' "$$" | "$bin" add-admin bench --database "$url" >/dev/null
  local token
  token=$("$bin" add-token bench --database "$url")
  SERVER_BIN=$bin startServer "$url"
  local base="https://127.0.0.1:$server_port"
  local jar="$work/cookies" form csrf
  rm -f "$jar"
  form=$(curl -sk -c "$jar" "$base/admin/login")
  csrf=$(printf '%s' "$form" | sed -n 's/.*name="csrf" value="\([^"]*\)".*/\1/p' | head -n 1)
  curl -sk -b "$jar" -c "$jar" -o /dev/null -w 'login: %{http_code}\n' \
    --data-urlencode "user=bench" --data-urlencode "password=bench-password-$$" \
    --data-urlencode "csrf=$csrf" "$base/admin/login"
  timeRequests() {  # ROW PATH CURL_ARGS...
    local row=$1 path=$2; shift 2
    local urls=()
    for _ in $(seq 11); do urls+=(-o /dev/null "$base$path"); done
    "${on_client[@]}" curl -sk "$@" -w '%{http_code} %{size_download} %{time_total}\n' "${urls[@]}" \
      | tail -n 10 >"$work/times"
    local statuses bytes times tmin tmed tmax
    statuses=$(cut -d' ' -f1 "$work/times" | sort -u | tr '\n' ' ' | sed 's/ $//')
    bytes=$(head -n 1 "$work/times" | cut -d' ' -f2)
    times=$(cut -d' ' -f3 "$work/times" | sort -g \
      | awk '{t[NR] = $1 * 1000} END {printf "%.1f %.1f %.1f", t[1], t[int((NR + 1) / 2)], t[NR]}')
    read -r tmin tmed tmax <<<"$times"
    echo "$label, $row: status $statuses, $bytes bytes, ms min / median / max: $tmin / $tmed / $tmax"
    note "| $row | $label | $statuses | $(awk -v b="$bytes" 'BEGIN {printf "%.1f KB", b / 1000}') |" \
      "$tmin / $tmed / $tmax ms | $(verdict 'a < 100' a="$tmax") |"
  }
  timeRequests "\`/admin/api/schools\` (token, first page)" /admin/api/schools \
    -H "Authorization: Bearer $token"
  local next
  next=$(curl -sk -H "Authorization: Bearer $token" "$base/admin/api/schools" \
    | python3 -c 'import json,sys; print(json.load(sys.stdin).get("next") or "")' 2>/dev/null || true)
  if [ -n "$next" ]; then
    timeRequests "\`/admin/api/schools\`, the next page" \
      "/admin/api/schools?after=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$next")" \
      -H "Authorization: Bearer $token"
  fi
  timeRequests "\`/admin/\`" /admin/ -b "$jar"
  timeRequests "\`/admin/?verdict=cross_carrier\`" "/admin/?verdict=cross_carrier" -b "$jar"
  timeRequests "\`/admin/?carrier=电信\`" "/admin/?carrier=%E7%94%B5%E4%BF%A1" -b "$jar"
  timeRequests "\`/admin/?sort=name\`" "/admin/?sort=name" -b "$jar"
  timeRequests "\`/admin/?q=第12\` (a search)" "/admin/?q=%E7%AC%AC12" -b "$jar"
  timeRequests "\`/admin/?page=500\`" "/admin/?page=500" -b "$jar"
  # The overview's last page of 100 schools: the deepest walk of its order.
  local last=$(((db_schools + 99) / 100))
  timeRequests "\`/admin/?page=$last\` (the last page)" "/admin/?page=$last" -b "$jar"
  # A filter's last page (every school of the fill has every verdict): the walk reads each school.
  timeRequests "\`/admin/?verdict=cross_carrier&page=$last\`" "/admin/?verdict=cross_carrier&page=$last" -b "$jar"
  echo "$label: server memory peak $(mib "$(hwmOf "$server_pid")") MiB, now $(mib "$(rssOf "$server_pid")") MiB"
  stopPid "$server_pid"
}

# Each build on a copy of the same filled database: this one first (it applies its schema
# steps to its copy, timed), then every --baseline on a copy of its own.
part_overview() {
  echo
  echo "== overview at $db_schools schools, $db_records records (SQLite)"
  note ""
  note "### The overview at $(commas "$db_schools") schools and $(commas "$db_records") records (SQLite)"
  note ""
  note "Database $(du -h "$db" | cut -f1), $fill_note. Each build on a copy of it of its own; each" \
    "request timed by curl (on the client cores), 10 on one keep-alive TLS connection after one" \
    "warm-up; netcheck-server with --threads 2."
  local copy="$work/overview-server.db" i started_at
  cp "$db" "$copy"
  started_at=$(date +%s.%N)
  "$server" add-token migrate --database "sqlite:$copy" >/dev/null
  local migrated
  migrated=$(awk -v a="$started_at" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  note "Opening the copy with this build (its schema steps applied, an API token added): $migrated s."
  note ""
  note "| request | build | status | reply | min / median / max | under 100 ms (every request) |"
  note "|---|---|---|---:|---:|---|"
  overviewRows "$commit" "sqlite:$copy" "$server"
  rm -f "$copy"*
  for i in "${!baseline_bins[@]}"; do
    copy="$work/overview-b$i.db"
    cp "$db" "$copy"
    overviewRows "${baseline_labels[$i]}" "sqlite:$copy" "${baseline_bins[$i]}"
    rm -f "$copy"*
  done
  overviewPostgres
}

# The same on PostgreSQL: one database filled once (kept in --filled-pg DIR, a data folder of
# its own, when given), and each build on a copy made from it as a template.
fillOverviewPostgres() {
  pg_overview_data=${filled_pg:-$work/pg-overview}
  if [ ! -e "$pg_overview_data/PG_VERSION" ]; then
    mkdir -p "$pg_overview_data"
    chown postgres "$pg_overview_data"
    runuser -u postgres -- /usr/lib/postgresql/15/bin/initdb -D "$pg_overview_data" -U postgres \
      -A trust -E UTF8 >/dev/null
  fi
  chown -R postgres "$pg_overview_data"
  pg_overview_port=$(freePort)
  # The fill on the build's cores, outside the lock; the timing on the server's (restarted there).
  startOverviewPostgres "${on_build[@]}"
  local base="postgresql://postgres@127.0.0.1:$pg_overview_port"
  if psql -h 127.0.0.1 -p "$pg_overview_port" -U postgres -tAc 'SELECT 1' overview >/dev/null 2>&1; then
    pg_overview_note="kept in $filled_pg"
    [ ! -e "$filled_pg.fill.txt" ] || pg_overview_note+=" ($(cat "$filled_pg.fill.txt"))"
  else
    # Filled by the first baseline's own fill program when it has one, so that every build can
    # read the database (a newer build applies its steps to its copy).
    local fill="$build/bench/server_bench_fill" fill_label=$commit
    if [ ${#baseline_bins[@]} -gt 0 ] && [ -x "$(dirname "${baseline_bins[0]}")/bench/server_bench_fill" ]; then
      fill="$(dirname "${baseline_bins[0]}")/bench/server_bench_fill"
      fill_label=${baseline_labels[0]}
    fi
    runuser -u postgres -- /usr/lib/postgresql/15/bin/createdb -h 127.0.0.1 -p "$pg_overview_port" \
      -U postgres overview
    echo "filling PostgreSQL with $schools schools, $records records (minutes) ..."
    "${on_build[@]}" "$fill" "$base/overview" "$schools" "$records" | tee "$work/fill-pg.txt"
    psql -h 127.0.0.1 -p "$pg_overview_port" -U postgres -qc 'VACUUM ANALYZE' overview
    pg_overview_note="filled by the server_bench_fill of $fill_label: $(cat "$work/fill-pg.txt")"
    if [ -n "$filled_pg" ]; then
      echo "$pg_overview_note" >"$filled_pg.fill.txt"
      pg_overview_note+=", kept in $filled_pg"
    fi
  fi
  stopOverviewPostgres
}
startOverviewPostgres() {  # CORES...: a taskset prefix, or none
  "$@" runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pg_overview_data" \
    -l "$pg_overview_data/overview.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $pg_overview_port -k $pg_overview_data -c max_connections=200 -c shared_buffers=512MB" \
    start >/dev/null 9>&-
}
stopOverviewPostgres() {
  runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pg_overview_data" -m fast -w -t 60 \
    stop >/dev/null
}

overviewPostgres() {
  local base="postgresql://postgres@127.0.0.1:$pg_overview_port" i name
  startOverviewPostgres "${on_server[@]}"
  local count count_records
  count=$(psql -h 127.0.0.1 -p "$pg_overview_port" -U postgres -tAc 'SELECT count(*) FROM schools' overview)
  count_records=$(psql -h 127.0.0.1 -p "$pg_overview_port" -U postgres -tAc 'SELECT count(*) FROM records' overview)
  echo
  echo "== overview at $count schools (PostgreSQL)"
  note ""
  note "### The overview at $(commas "$count") schools and $(commas "$count_records") records (PostgreSQL 15)"
  note ""
  note "One PostgreSQL 15 (shared_buffers=512MB) on the server's cores;" \
    "database $pg_overview_note. Each build on a copy of its own (\`createdb -T\`), then as above."
  copyPg() {  # NAME
    runuser -u postgres -- /usr/lib/postgresql/15/bin/dropdb -h 127.0.0.1 -p "$pg_overview_port" \
      -U postgres --if-exists "$1"
    runuser -u postgres -- /usr/lib/postgresql/15/bin/createdb -h 127.0.0.1 -p "$pg_overview_port" \
      -U postgres -T overview "$1"
  }
  copyPg overview_server
  local started_at migrated
  started_at=$(date +%s.%N)
  "$server" add-token migrate --database "$base/overview_server" >/dev/null
  migrated=$(awk -v a="$started_at" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  psql -h 127.0.0.1 -p "$pg_overview_port" -U postgres -qc 'ANALYZE' overview_server
  note "Opening the copy with this build (its schema steps applied, an API token added): $migrated s."
  note ""
  note "| request | build | status | reply | min / median / max | under 100 ms (every request) |"
  note "|---|---|---|---:|---:|---|"
  overviewRows "$commit" "$base/overview_server" "$server"
  for i in "${!baseline_bins[@]}"; do
    name="overview_b$i"
    copyPg "$name"
    overviewRows "${baseline_labels[$i]}" "$base/$name" "${baseline_bins[$i]}"
  done
  for name in overview_server $(for i in "${!baseline_bins[@]}"; do echo "overview_b$i"; done); do
    runuser -u postgres -- /usr/lib/postgresql/15/bin/dropdb -h 127.0.0.1 -p "$pg_overview_port" \
      -U postgres --if-exists "$name"
  done
  stopOverviewPostgres
}

latencyOf() {  # PATH: wrk -t2 -c8 on the client cores; "P50 P99 RATE"
  "${on_client[@]}" wrk -t2 -c8 -d"${seconds}s" --latency "http://127.0.0.1:$server_port$1" \
    >"$work/wrk.txt"
  awk 'function ms(t) {  # wrk writes 812.00us, 3.10ms or 1.20s
         if (t ~ /us$/) return t / 1000
         if (t ~ /ms$/) return t + 0
         return t * 1000
       }
       /^ +50%/ {p50 = ms($2)} /^ +99%/ {p99 = ms($2)} /^Requests\/sec/ {rate = $2}
       END {printf "%.2f %.2f %.0f", p50, p99, rate}' "$work/wrk.txt"
}

part_login() {
  echo
  echo "== /healthz and /api/ip with and without a login flood (plain HTTP, --threads 2)"
  printf 'bench-password-%s\n' "$$" |
    "$server" add-admin bench --database "sqlite:$work/login.db" --create >/dev/null
  startPlainServer "sqlite:$work/login.db"
  # The flood's own rate does not matter (it only keeps the login pool full): on a machine with
  # spare cores it runs there, off wrk's.
  local on_flood=("${on_client[@]}")
  [ ${#on_build[@]} -eq 0 ] || on_flood=("${on_build[@]}")
  local -A alone flood
  local path flood_pid floods=""
  for path in /healthz /api/ip; do alone[$path]=$(latencyOf "$path"); echo "$path alone: ${alone[$path]}"; done
  for path in /healthz /api/ip; do
    "${on_flood[@]}" python3 "$here/login_flood.py" 127.0.0.1 "$server_port" "$((seconds + 2))" 40 \
      >"$work/flood.txt" &
    flood_pid=$!
    pids+=("$flood_pid")
    sleep 1
    flood[$path]=$(latencyOf "$path")
    echo "$path during 40 concurrent wrong logins: ${flood[$path]}"
    wait "$flood_pid" || true
    cat "$work/flood.txt"
    floods+="${floods:+; }$path round: $(sed 's/^login flood: //' "$work/flood.txt")"
  done
  local peak now
  peak=$(hwmOf "$server_pid"); now=$(rssOf "$server_pid")
  stopPid "$server_pid"
  note ""
  note "### /healthz and /api/ip with and without a login flood"
  note ""
  note "Plain HTTP behind a trusted proxy at 127.0.0.1, --threads 2, --login-threads 2 (the default);" \
    "wrk -t2 -c8 for $seconds s per figure; the flood is bench/server/login_flood.py, 40 threads" \
    "sending wrong logins one after another, each from its own X-Forwarded-For address, started 1 s" \
    "before wrk."
  note ""
  note "| request | alone: p50 / p99 / rate | during 40 concurrent wrong logins: p50 / p99 / rate |"
  note "|---|---|---|"
  local a f
  for path in /healthz /api/ip; do
    read -r -a a <<<"${alone[$path]}"; read -r -a f <<<"${flood[$path]}"
    note "| \`GET $path\` | ${a[0]} / ${a[1]} ms / $(commas "${a[2]}") req/s | ${f[0]} / ${f[1]} ms / $(commas "${f[2]}") req/s |"
  done
  note ""
  note "The flood's answers: $floods. Server memory: peak $(mib "$peak") MiB, $(mib "$now") MiB after."
}

part_limiter() {
  echo
  echo "== memory after 1,000,000 client addresses (--rate-table-size 100000, 4 connections)"
  startPlainServer "sqlite:$work/limiter.db"
  sleep 1
  local idle full after start took
  idle=$(rssOf "$server_pid")
  sendClients() {  # FIRST COUNT: over 4 connections at once
    local per=$(($2 / 4)) i
    local senders=()
    for i in 0 1 2 3; do
      "${on_client[@]}" python3 "$here/many_clients.py" 127.0.0.1 "$server_port" $(($1 + i * per)) \
        "$per" >"$work/clients.$i" &
      senders+=($!)
      pids+=($!)
    done
    for i in "${senders[@]}"; do wait "$i"; done
    cat "$work"/clients.* | awk '{n += $1} END {printf "%d", n}'
  }
  start=$(date +%s.%N)
  local refused1 refused2
  refused1=$(sendClients 0 100000)
  full=$(rssOf "$server_pid")
  echo "first 100,000 clients: $refused1 refused with 400; $full KiB"
  refused2=$(sendClients 100000 1000000)
  after=$(rssOf "$server_pid")
  took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}')
  echo "1,000,000 more: $refused2 refused with 400; $after KiB; $took s for both"
  stopPid "$server_pid"
  note ""
  note "### Memory after 1,000,000 limiter entries"
  note ""
  note "Plain HTTP behind a trusted proxy, --threads 2, --rate-table-size 100000 (the default);" \
    "bench/server/many_clients.py on 4 connections, pipelined 200 at a time, half IPv4 addresses and" \
    "half IPv6 addresses each in a /64 of its own; each request takes a token and is refused with 400" \
    "(not a record), nothing stored. $(commas $((refused1 + refused2))) requests in $took s."
  note ""
  note "| moment | resident (VmRSS) |"
  note "|---|---:|"
  note "| idle, table allocated | $(mib "$idle") MiB |"
  note "| after the first 100,000 clients (table full) | $(mib "$full") MiB |"
  note "| after 1,000,000 more clients | $(mib "$after") MiB |"
  note ""
  note "Growth over the million: $(awk -v a="$after" -v b="$full" 'BEGIN {printf "%+.1f", (a - b) / 1024}') MiB."
}

# TRANSPORT COUNT: COUNT connections each sending a body of 1 MiB - 1 but its last byte, memory
# read while they are held; sets b_idle, b_rss, b_peak (KiB), b_sockets (without the listener),
# b_held (bodies the server read whole), b_refused, b_failed, b_took, b_per (KiB a connection
# beyond the bodies) and b_statuses.
bodiesRun() {
  local transport=$1 count=$2 size=1048575 ready client
  if [ "$transport" = plain ]; then
    startPlainServer "sqlite:$work/bodies-$transport-$count.db" --max-connections-per-address 10000
  else
    startServer "sqlite:$work/bodies-$transport-$count.db" --max-connections-per-address 10000
  fi
  sleep 1
  b_idle=$(rssOf "$server_pid")
  rm -f "$work/ready" "$work/go"
  "${on_client[@]}" python3 "$here/large_bodies.py" 127.0.0.1 "$server_port" "$count" "$size" \
    "$transport" "$work/ready" "$work/go" >"$work/bodies.out" &
  client=$!
  pids+=("$client")
  for _ in $(seq 1200); do [ -s "$work/ready" ] && break; sleep 0.1; done
  sleep 1
  b_rss=$(rssOf "$server_pid")
  b_sockets=$(($(socketsOf "$server_pid") - 1))  # less the listener
  ready=$(cat "$work/ready")
  touch "$work/go"
  wait "$client" 2>/dev/null || true
  sleep 1
  b_peak=$(hwmOf "$server_pid")
  stopPid "$server_pid"
  b_statuses=$(sed 's/.*statuses: //' "$work/bodies.out")
  # The bodies the server held are those it read whole and answered (400: not a record), not
  # the ones it refused (503) while the client was still sending.
  b_held=$(grep -o '[0-9][0-9]* after the body x[0-9]*' "$work/bodies.out" | grep -v '^503 ' \
    | awk -F x '{n += $NF} END {print n + 0}')
  b_refused=$(sed -n 's/.*refused=\([0-9]*\).*/\1/p' <<<"$ready")
  b_failed=$(sed -n 's/.*failed=\([0-9]*\).*/\1/p' <<<"$ready")
  b_took=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$ready")
  b_per=$(awk -v r="$b_rss" -v i="$b_idle" -v h="$b_held" -v s="$size" -v n="$b_sockets" \
    'BEGIN {printf "%.1f", (n > 0 ? (r - i - h * s / 1024) / n : 0)}')
  echo "$transport, $count connections: idle $b_idle KiB, held $b_rss KiB, peak $b_peak KiB," \
    "$b_sockets connections open; $ready; $(cat "$work/bodies.out")"
}

part_bodies() {
  echo
  echo "== peak memory with 1000 connections each sending a 1 MiB - 1 body (default body budget)"
  local transport label per200
  note ""
  note "### Peak memory with 1,000 connections sending bodies of 1 MiB - 1 byte"
  note ""
  note "Default settings (--max-body-memory 256 MiB, --max-record-bytes 1 MiB) but" \
    "--max-connections-per-address 10000 (every connection comes from 127.0.0.1); --threads 2." \
    "bench/server/large_bodies.py opens the connections one after another and sends each request's" \
    "headers and all of its body but the last byte; those the budget refuses at their headers (503)" \
    "stay open as well (the server closes them after its lingering close). Memory is read from /proc" \
    "while all are held; then the last bytes go. Bodies in memory: those the server read whole" \
    "(answered 400, not a record). Per connection = (resident with the bodies held - idle - the" \
    "bodies in memory) / the connections open then. First 200 connections, all within the budget" \
    "(the cost of a connection with a body in flight), then 1,000, which the budget cuts to 256" \
    "bodies; the peak of the 1,000 is set against the README's formula with the first figure."
  note ""
  note "| transport | connections | idle | with the bodies held | peak (VmHWM) | bodies in memory / refused at the headers / not connected | connections open | per connection | statuses (set-up time) |"
  note "|---|---:|---:|---:|---:|---:|---:|---:|---|"
  local formula=""
  for transport in plain tls; do
    if [ "$transport" = tls ]; then label=TLS; else label="plain HTTP"; fi
    bodiesRun "$transport" 200
    per200=$b_per
    note "| $label | 200 | $(mib "$b_idle") MiB | $(mib "$b_rss") MiB | $(mib "$b_peak") MiB |" \
      "$b_held / $b_refused / $b_failed | $b_sockets | $b_per KiB | $b_statuses ($b_took s) |"
    bodiesRun "$transport" 1000
    note "| $label | 1,000 | $(mib "$b_idle") MiB | $(mib "$b_rss") MiB | $(mib "$b_peak") MiB |" \
      "$b_held / $b_refused / $b_failed | $b_sockets | $b_per KiB | $b_statuses ($b_took s) |"
    formula+="${formula:+; }$label: $(mib "$b_idle") + 256 + $per200 KiB × 1,000 ="
    formula+=" $(awk -v i="$b_idle" -v p="$per200" 'BEGIN {printf "%.1f", i / 1024 + 256 + p * 1000 / 1024}') MiB"
    formula+=" against $(mib "$b_peak") MiB measured"
  done
  note ""
  note "The README's formula, peak ≈ base + --max-body-memory + per-connection cost × connections," \
    "with the cost of a connection with a body in flight from the 200: $formula."
}

part_scaling() {
  echo
  echo "== scaling: submissions (SQLite) and /api/ip with 1, 2 and 4 I/O threads on 1, 2 and 4 cores"
  local sets=() wrk_sets=() names=()
  if [ -n "$pinned" ]; then
    sets=(0 0,1 0-3)
    names=(1 2 4)
    if [ "$cores" -ge 8 ]; then
      wrk_sets=(2,3 2,3 4-7)
    else
      wrk_sets=(2,3 2,3 "")  # no cores left for wrk beside 4 server cores
    fi
  else
    sets=("")
    names=("all $cores (unpinned)")
    wrk_sets=("")
  fi
  note ""
  note "### How cost grows with threads and cores"
  note ""
  if [ -n "$pinned" ]; then
    note "wrk -t2 -c64 for $seconds s per cell, one round; the server on the cores named (taskset)," \
      "wrk on cores 2,3 (on 4-7 beside 4 server cores: on this machine those are the build cores," \
      "shared with other work, so the 4-core rows are noisier); submissions into a fresh SQLite" \
      "database each time."
  else
    note "wrk -t2 -c64 for $seconds s per cell, one round, nothing pinned: the server and wrk share" \
      "this machine's $cores cores; submissions into a fresh SQLite database each time."
  fi
  note ""
  note "| cores | I/O threads | GET /api/ip req/s | p99 | submissions/s | p99 |"
  note "|---|---:|---:|---:|---:|---:|"
  local s threads out_ip out_sub
  for s in "${!sets[@]}"; do
    if [ -n "$pinned" ] && [ -z "${wrk_sets[$s]}" ]; then
      note "| ${names[$s]} | - | not measured: no cores left for wrk | | | |"
      continue
    fi
    holdLock
    for threads in 1 2 4; do
      local server_on="" wrk_on=""
      [ -z "${sets[$s]}" ] || server_on="taskset -c ${sets[$s]}"
      [ -z "${wrk_sets[$s]}" ] || wrk_on="taskset -c ${wrk_sets[$s]}"
      echo "-- cores ${names[$s]}, $threads threads"
      out_ip="$work/scale-ip-$s-$threads.txt"
      out_sub="$work/scale-sub-$s-$threads.txt"
      ON=$server_on THREADS=$threads startServer "sqlite:$work/scale-$s-$threads.db"
      ON_WRK=$wrk_on wrkRun "$out_ip" "$here/ip.lua" "https://127.0.0.1:$server_port/api/ip"
      ON_WRK=$wrk_on wrkRun "$out_sub" "$here/submit.lua" "https://127.0.0.1:$server_port/api/client_submit"
      stopPid "$server_pid"
      rm -f "$work/scale-$s-$threads.db"*
      note "| ${names[$s]} | $threads | $(commas "$(okRate "$out_ip")") | $(p99Of "$out_ip") ms |" \
        "$(commas "$(okRate "$out_sub")") | $(p99Of "$out_sub") ms |"
    done
    dropLock
  done
}

# The writer's batch size against throughput and p99: through the server (wrk, as the submit
# part) when it has --writer-batch, else the store's own writer through netcheck_store_bench.
part_batch() {
  echo
  holdLock
  note ""
  note "### The writer's batch size against throughput and p99"
  note ""
  local n line out caps=(1 8 32 64 128 500 2000)
  if grep -aq -- 'writer-batch' "$server"; then
    echo "== the writer's batch size (serve --writer-batch N, SQLite)"
    note "\`serve --writer-batch N\` (default 500), submissions as in the submit part: wrk -t2 -c64 for" \
      "$seconds s per cap, one round, into a fresh SQLite database each, the server on the cores of" \
      "the submit part with --threads 2."
    note ""
    note "| --writer-batch | submissions/s | p50 | p99 |"
    note "|---:|---:|---:|---:|"
    for n in "${caps[@]}"; do
      out="$work/batch-$n.txt"
      echo "-- --writer-batch $n"
      startServer "sqlite:$work/batch-$n.db" --writer-batch "$n"
      wrkRun "$out" "$here/submit.lua" "https://127.0.0.1:$server_port/api/client_submit"
      stopPid "$server_pid"
      rm -f "$work/batch-$n.db"*
      note "| $n | $(commas "$(okRate "$out")") | $(p50Of "$out") ms | $(p99Of "$out") ms |"
    done
  else
    echo "== the writer's batch size (netcheck_store_bench --writer-only --max-batch N sqlite)"
    note "netcheck-server has no option for the writer's batch size (the store's" \
      "StoreOptions::maxBatch, 500 records a transaction); this times the store's own group-commit" \
      "writer at each cap: netcheck_store_bench --writer-only --max-batch N, 20,000 records of 6 KB" \
      "from 64 client threads through storeRecord, each waiting for its commit (no HTTP, no TLS)," \
      "on the server's cores (unpinned when the machine has fewer than 4), a fresh SQLite database each."
    note ""
    note "| batch cap | SQLite records/s | p50 | p99 |"
    note "|---:|---:|---:|---:|"
    for n in "${caps[@]}"; do
      line=$("${on_server[@]}" "$build/bench/netcheck_store_bench" --writer-only --max-batch "$n" sqlite \
        | grep 'records/s')
      echo "  cap $n: $line"
      note "| $n | $(commas "$(sed -n 's/.*: *\([0-9]*\) records\/s.*/\1/p' <<<"$line")") |" \
        "$(sed -n 's/.*p50 \([0-9.]*\) ms.*/\1/p' <<<"$line") ms | $(sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p' <<<"$line") ms |"
    done
  fi
  dropLock
}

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
  echo "Command: \`$command_line\`. Machine: $machine. Cores: $placement. Release build."
  cat "$summary"
} >"$work/figures.md"
echo
echo "server log lines: $(wc -l <"$work/server.log" 2>/dev/null || echo 0)," \
  "last: $(tail -n 1 "$work/server.log" 2>/dev/null | cut -c1-200)"
echo
echo "==== figures for bench/RESULTS.md ===="
cat "$work/figures.md"
[ -z "$out" ] || cp "$work/figures.md" "$out"
