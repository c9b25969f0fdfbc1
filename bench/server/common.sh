# shellcheck shell=bash
# Helpers of bench/server/run.sh, sourced by it after its settings, the work folder and the
# machine line: the summary's formatting, ports and processes, the servers and their peers
# (netcheck-server, nginx, PostgreSQL), perf and wrk.

# Core lists such as 0,1 are single words here.
# shellcheck disable=SC2054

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
