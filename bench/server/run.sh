#!/bin/bash
# The server benchmark, in one run on this machine, everything on 127.0.0.1:
#   ip        GET /api/ip over TLS keep-alive (wrk, 64 connections): netcheck-server
#             and a private nginx answering the same JSON with the same certificate
#   submit    POST of a real 6 KB record, 64 keep-alive clients, rate limit off, into
#             SQLite and into a private PostgreSQL 15, next to the bare-insert ceiling
#   overview  the overview page and /admin/api/schools at SCHOOLS schools and RECORDS
#             records (default 10,000 / 1,000,000)
#   memory    peak memory idle and with 1,000 idle keep-alive TLS connections
#   login     /healthz and /api/ip latency (p50, p99) alone and during a flood of
#             wrong admin logins from many addresses (plain HTTP behind a trusted proxy)
#   limiter   memory after 1,000,000 client addresses through the rate limiter
#   bodies    peak memory with 1,000 TLS connections each sending a body of 1 MiB - 1
#             (all but its last byte held), netcheck-server next to the --baseline build
# Usage: sudo bench/server/run.sh [--seconds N] [--schools N] [--records N]
#                                 [--filled-db FILE] [--baseline BIN] [PART...]
# --profile samples netcheck-server with perf during each wrk run and prints
# where its CPU time goes. --baseline BIN adds another netcheck-server binary (an
# older build, say) to the ip rounds, interleaved with the others. --filled-db takes
# a copy of an SQLite database filled before (by build-bench/bench/server_bench_fill
# sqlite:FILE SCHOOLS RECORDS) instead of filling one.
# Needs root (PostgreSQL runs as the postgres user), wrk, nginx, openssl, curl,
# python3, sqlite3 and PostgreSQL 15. Every server it starts is stopped on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/server"
build="$root/build-bench"
seconds=10
schools=10000
records=1000000
filled=""
profile=""
baseline=""
parts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --schools) schools=$2; shift 2 ;;
    --records) records=$2; shift 2 ;;
    --filled-db) filled=$2; shift 2 ;;
    --profile) profile=1; shift ;;
    --baseline) baseline=$2; shift 2 ;;
    ip|submit|overview|memory|login|limiter|bodies) parts+=("$1"); shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ ${#parts[@]} -gt 0 ] || parts=(ip submit overview memory login limiter bodies)
want() { [[ " ${parts[*]} " == *" $1 "* ]]; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=ON \
  -DNETCHECK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target netcheck-server server_bench_fill server_bench_bare_insert \
  >/dev/null
server="$build/netcheck-server"

work=$(mktemp -d /tmp/netcheck-serverbench-XXXXXX)
chmod 755 "$work"
pids=()
pgdata=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ -n "$pgdata" ]; then
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pgdata" -m fast -w -t 30 \
      stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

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
# Peak and current resident memory of a process and its children (nginx's
# workers), in KB.
memoryOf() {
  local total_hwm=0 total_rss=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    local hwm rss
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
    total_hwm=$((total_hwm + hwm)); total_rss=$((total_rss + rss))
  done
  echo "peak ${total_hwm} KB, now ${total_rss} KB"
}

echo "machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p'), kernel $(uname -r)"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$root" rev-parse --short HEAD)," \
  "Release build, load average $(cut -d' ' -f1-3 /proc/loadavg)"
ulimit -n 20000

# One certificate for both servers.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

server_pid=""
server_port=""
startServer() {  # DATABASE_URL [extra options]; SERVER_BIN overrides the binary
  local url=$1; shift
  server_port=$(freePort)
  "${SERVER_BIN:-$server}" serve --listen "127.0.0.1:$server_port" --tls-cert "$work/cert.pem" \
    --tls-key "$work/key.pem" --database "$url" --submit-rate 0 "$@" \
    2>>"$work/server.log" &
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
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
  nginx_pid=$!
  pids+=("$nginx_pid")
  waitForPort "$nginx_port"
}

startPostgres() {
  local dir="$work/pg" port
  port=$(freePort)
  mkdir -p "$dir"
  chown postgres "$dir"
  pgdata="$dir/data"
  runuser -u postgres -- /usr/lib/postgresql/15/bin/initdb -D "$pgdata" -U postgres -A trust \
    -E UTF8 >/dev/null
  runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pgdata" -l "$dir/log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c max_connections=200" start >/dev/null
  runuser -u postgres -- /usr/lib/postgresql/15/bin/createdb -h 127.0.0.1 -p "$port" -U postgres \
    netcheck
  pg_url="postgresql://postgres@127.0.0.1:$port/netcheck"
  pg_port=$port
}
pgCount() {
  psql -h 127.0.0.1 -p "$pg_port" -U postgres -tAc "$1" netcheck
}

topSymbols() {  # PERF_DATA: the 12 hottest symbols, by self time
  perf report -i "$1" --no-children --stdio -g none --sort dso,symbol 2>/dev/null \
    | grep -E '^ +[0-9]' | head -n 14 | cut -c1-150 || true
}

wrkRun() {  # SCRIPT URL
  wrk -t2 -c64 -d"${seconds}s" --latency -s "$1" "$2" | grep -E '^(status|latency|Requests/sec|  Latency)'
}

if want ip; then
  echo
  echo "== GET /api/ip over TLS keep-alive, wrk -t2 -c64 -d${seconds}s, three rounds each, interleaved"
  if [ -n "$baseline" ]; then
    SERVER_BIN=$baseline startServer "sqlite:$work/ip-baseline.db"
    baseline_pid=$server_pid
    baseline_port=$server_port
  fi
  startServer "sqlite:$work/ip.db"
  startNginx
  for round in 1 2 3; do
    echo "-- netcheck-server, round $round"
    if [ -n "$profile" ] && [ "$round" = 1 ]; then
      perf record -g -o "$work/perf-ip.data" -p "$server_pid" -- sleep "$seconds" \
        >/dev/null 2>&1 &
      perf_pid=$!
    fi
    wrkRun "$here/ip.lua" "https://127.0.0.1:$server_port/api/ip"
    if [ -n "$profile" ] && [ "$round" = 1 ]; then
      wait "$perf_pid" || true
      topSymbols "$work/perf-ip.data"
    fi
    echo "-- nginx (2 workers), round $round"
    wrkRun "$here/ip.lua" "https://127.0.0.1:$nginx_port/api/ip"
    if [ -n "$baseline" ]; then
      echo "-- baseline $baseline, round $round"
      wrkRun "$here/ip.lua" "https://127.0.0.1:$baseline_port/api/ip"
    fi
  done
  echo "-- replies: netcheck-server $(curl -sk "https://127.0.0.1:$server_port/api/ip"), nginx $(curl -sk "https://127.0.0.1:$nginx_port/api/ip")"
  stopPid "$server_pid"
  stopPid "$nginx_pid"
  [ -z "$baseline" ] || stopPid "$baseline_pid"
fi

sqliteRows() { sqlite3 "$work/submit.db" 'SELECT count(*) FROM records'; }
postgresRows() { pgCount 'SELECT count(*) FROM records'; }
submitRound() {  # LABEL URL ROW_COUNT_FUNCTION
  echo "-- $1"
  startServer "$2"
  if [ -n "$profile" ]; then
    perf record -g -o "$work/perf-submit.data" -p "$server_pid" -- sleep "$seconds" \
      >/dev/null 2>&1 &
    perf_pid=$!
  fi
  RECORD_FILE="$here/record.json" wrkRun "$here/submit.lua" \
    "https://127.0.0.1:$server_port/api/client_submit"
  [ -z "$profile" ] || { wait "$perf_pid" || true; topSymbols "$work/perf-submit.data"; }
  stopPid "$server_pid"
  echo "rows in the database after the run: $($3)"
}

if want submit; then
  echo
  echo "== POST /api/client_submit, $(wc -c <"$here/record.json") byte record," \
    "wrk -t2 -c64 -d${seconds}s, --submit-rate 0"
  submitRound "SQLite" "sqlite:$work/submit.db" sqliteRows
  echo "-- bare insert ceiling, SQLite"
  "$build/bench/server_bench_bare_insert" "sqlite:$work/bare.db" 50000 "$here/record.json"
  startPostgres
  submitRound "PostgreSQL 15" "$pg_url" postgresRows
  echo "-- bare insert ceiling, PostgreSQL (pipelined)"
  "$build/bench/server_bench_bare_insert" "$pg_url" 50000 "$here/record.json"
fi

if want overview; then
  echo
  echo "== overview at $schools schools, $records records (SQLite)"
  db="$work/big.db"
  if [ -n "$filled" ]; then
    cp "$filled" "$db"
    echo "copied $filled: $(sqlite3 "$db" 'SELECT count(*) FROM schools') schools," \
      "$(sqlite3 "$db" 'SELECT count(*) FROM records') records"
  else
    "$build/bench/server_bench_fill" "sqlite:$db" "$schools" "$records"
  fi
  echo "database file: $(du -h "$db" | cut -f1)"
  printf 'bench-password-%s\n' "$$" | "$server" add-admin bench --database "sqlite:$db" >/dev/null
  token=$("$server" add-token bench --database "sqlite:$db")
  startServer "sqlite:$db"
  base="https://127.0.0.1:$server_port"
  # A session through the login form, as a browser makes it.
  jar="$work/cookies"
  form=$(curl -sk -c "$jar" "$base/admin/login")
  csrf_field=$(printf '%s' "$form" | grep -o 'name="[^"]*csrf[^"]*"' | head -n 1 | cut -d'"' -f2)
  csrf_value=$(printf '%s' "$form" | grep -o "name=\"$csrf_field\"[^>]*value=\"[^\"]*\"" \
    | head -n 1 | sed 's/.*value="//; s/"$//')
  curl -sk -b "$jar" -c "$jar" -o /dev/null -w 'login: %{http_code}\n' \
    --data-urlencode "user=bench" --data-urlencode "password=bench-password-$$" \
    ${csrf_field:+--data-urlencode "$csrf_field=$csrf_value"} "$base/admin/login"
  timeRequests() {  # LABEL CURL_ARGS...: 10 requests on one connection after one warm-up
    local label=$1; shift
    local urls=()
    for _ in $(seq 11); do urls+=(-o /dev/null "$base$1"); done
    shift
    curl -sk "$@" -w '%{http_code} %{size_download} %{time_starttransfer} %{time_total}\n' \
      "${urls[@]}" | tail -n 10 >"$work/times"
    echo "$label: status $(cut -d' ' -f1 "$work/times" | sort -u | tr '\n' ' ')" \
      "bytes $(head -n 1 "$work/times" | cut -d' ' -f2)," \
      "total time ms (min / median / max): $(cut -d' ' -f4 "$work/times" | sort -n \
        | awk '{t[NR]=$1*1000} END {printf "%.1f / %.1f / %.1f", t[1], t[int((NR+1)/2)], t[NR]}')"
  }
  timeRequests "/admin/api/schools (token)" /admin/api/schools -H "Authorization: Bearer $token"
  timeRequests "/admin/ (session)" /admin/ -b "$jar"
  timeRequests "/admin/?verdict=cross_carrier (session)" "/admin/?verdict=cross_carrier" -b "$jar"
  echo "server memory after these: $(memoryOf "$server_pid")"
  stopPid "$server_pid"
fi

if want memory; then
  echo
  echo "== memory of netcheck-server and nginx: idle, then with 1000 idle keep-alive TLS connections"
  startServer "sqlite:$work/memory.db"
  startNginx
  sleep 1
  echo "netcheck-server idle: $(memoryOf "$server_pid")"
  echo "nginx idle (master + 2 workers): $(memoryOf "$nginx_pid")"
  for target in server nginx; do
    if [ "$target" = server ]; then port=$server_port; pid=$server_pid; else port=$nginx_port; pid=$nginx_pid; fi
    rm -f "$work/ready"
    python3 "$here/idle_connections.py" 127.0.0.1 "$port" 1000 30 "$work/ready" &
    client=$!
    pids+=("$client")
    for _ in $(seq 600); do [ -e "$work/ready" ] && break; sleep 0.1; done
    sleep 1
    sockets=0
    for p in "$pid" $(pgrep -P "$pid" || true); do
      sockets=$((sockets + $(ls -l /proc/"$p"/fd 2>/dev/null | grep -c socket)))
    done
    echo "$target with 1000 idle connections: $(memoryOf "$pid"), open sockets $sockets"
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
  done
  stopPid "$server_pid"
  stopPid "$nginx_pid"
fi
# Plain HTTP on loopback behind a "proxy" at 127.0.0.1, as deploy/ runs it.
startPlainServer() {  # DATABASE_URL [extra options]
  local url=$1; shift
  server_port=$(freePort)
  "${SERVER_BIN:-$server}" serve --listen "127.0.0.1:$server_port" --plain-http \
    --trusted-proxy 127.0.0.1/32 --database "$url" "$@" 2>>"$work/server.log" &
  server_pid=$!
  pids+=("$server_pid")
  waitForPort "$server_port"
}
latencyOf() {  # PATH: wrk, 2 threads, 8 connections; "p50 X, p99 Y, N req/s"
  wrk -t2 -c8 -d"${seconds}s" --latency "http://127.0.0.1:$server_port$1" >"$work/wrk.txt"
  awk '/^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /^Requests\/sec/ {rate=$2}
       END {printf "p50 %s, p99 %s, %.0f req/s", p50, p99, rate}' "$work/wrk.txt"
}

if want login; then
  echo
  echo "== /healthz and /api/ip with and without a login flood (plain HTTP, --threads 2)"
  printf 'bench-password-%s\n' "$$" |
    "$server" add-admin bench --database "sqlite:$work/login.db" >/dev/null
  startPlainServer "sqlite:$work/login.db" --threads 2
  for path in /healthz /api/ip; do echo "$path alone: $(latencyOf "$path")"; done
  for path in /healthz /api/ip; do
    python3 "$here/login_flood.py" 127.0.0.1 "$server_port" "$((seconds + 2))" 40 \
      >"$work/flood.txt" &
    flood=$!
    pids+=("$flood")
    sleep 1
    echo "$path during 40 concurrent wrong logins: $(latencyOf "$path")"
    wait "$flood" || true
    cat "$work/flood.txt"
  done
  echo "server memory after these: $(memoryOf "$server_pid")"
  stopPid "$server_pid"
fi

if want limiter; then
  echo
  echo "== memory after 1,000,000 client addresses (--rate-table-size 100000, 4 connections)"
  startPlainServer "sqlite:$work/limiter.db" --threads 2
  sleep 1
  echo "idle: $(memoryOf "$server_pid")"
  sendClients() {  # FIRST COUNT: over 4 connections at once
    local per=$(($2 / 4)) i
    local senders=()
    for i in 0 1 2 3; do
      python3 "$here/many_clients.py" 127.0.0.1 "$server_port" $(($1 + i * per)) "$per" \
        >"$work/clients.$i" &
      senders+=($!)
      pids+=($!)
    done
    for i in "${senders[@]}"; do wait "$i"; done
    cat "$work"/clients.* | awk '{n += $1} END {printf "%d refused with 400", n}'
  }
  start=$(date +%s.%N)
  echo "first 100,000 clients (the table full): $(sendClients 0 100000); $(memoryOf "$server_pid")"
  echo "1,000,000 more: $(sendClients 100000 1000000); $(memoryOf "$server_pid")," \
    "$(echo "$(date +%s.%N) - $start" | bc | cut -c1-5) s for both"
  stopPid "$server_pid"
fi

if want bodies; then
  echo
  echo "== peak memory with 1000 TLS connections each sending a 1 MiB - 1 body (default settings)"
  targets=(server)
  [ -z "$baseline" ] || targets+=(baseline)
  for target in "${targets[@]}"; do
    if [ "$target" = baseline ]; then
      SERVER_BIN=$baseline startServer "sqlite:$work/bodies-baseline.db"
    else
      startServer "sqlite:$work/bodies.db"
    fi
    sleep 1
    idle=$(memoryOf "$server_pid")
    rm -f "$work/ready" "$work/go"
    python3 "$here/large_bodies.py" 127.0.0.1 "$server_port" 1000 1048575 "$work/ready" \
      "$work/go" >"$work/bodies.out" &
    client=$!
    pids+=("$client")
    for _ in $(seq 1200); do [ -e "$work/ready" ] && break; sleep 0.1; done
    sleep 2
    echo "$target: idle $idle; with the bodies held $(memoryOf "$server_pid")"
    touch "$work/go"
    wait "$client" 2>/dev/null || true
    echo "$target: $(cat "$work/bodies.out")"
    stopPid "$server_pid"
  done
fi

echo
echo "server log lines: $(wc -l <"$work/server.log"), last: $(tail -n 1 "$work/server.log" | cut -c1-200)"
