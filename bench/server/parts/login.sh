# shellcheck shell=bash
# The login part of the server benchmark, sourced by bench/server/run.sh: /healthz and /api/ip
# latency alone and during a flood of wrong admin logins. It uses the driver's settings and the
# helpers in bench/server/common.sh.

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
