# shellcheck shell=bash
# The ip part of the server benchmark, sourced by bench/server/run.sh: GET /api/ip over TLS
# keep-alive: netcheck-server next to a private nginx (and each --baseline). It uses the
# driver's settings and the helpers in bench/server/common.sh.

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
