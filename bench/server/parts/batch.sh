# shellcheck shell=bash
# The batch part of the server benchmark, sourced by bench/server/run.sh: the writer's batch size
# against throughput and p99. It uses the driver's settings and the helpers in
# bench/server/common.sh.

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
