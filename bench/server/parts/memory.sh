# shellcheck shell=bash
# The memory part of the server benchmark, sourced by bench/server/run.sh: 1,000 idle keep-alive
# TLS connections: netcheck-server next to nginx, per connection. It uses the driver's settings
# and the helpers in bench/server/common.sh.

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
