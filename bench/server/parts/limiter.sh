# shellcheck shell=bash
# The limiter part of the server benchmark, sourced by bench/server/run.sh: Memory after 1,000,000
# client addresses through the rate limiter. It uses the driver's settings and the helpers in
# bench/server/common.sh.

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
