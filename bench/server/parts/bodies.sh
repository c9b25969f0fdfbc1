# shellcheck shell=bash
# The bodies part of the server benchmark, sourced by bench/server/run.sh: Peak memory with 1,000
# connections each sending a body of 1 MiB - 1, plain HTTP and TLS. It uses the driver's settings
# and the helpers in bench/server/common.sh.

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
