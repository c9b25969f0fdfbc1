# shellcheck shell=bash
# The submit part of the server benchmark, sourced by bench/server/run.sh: POST of a real record
# into SQLite and PostgreSQL, next to the bare-insert ceiling of each. It uses the driver's
# settings and the helpers in bench/server/common.sh.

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
