# shellcheck shell=bash
# The overview part of the server benchmark, sourced by bench/server/run.sh: the overview page and
# /admin/api/schools on a filled database, SQLite and PostgreSQL, this build and each --baseline;
# fillOverview and fillOverviewPostgres are called by the driver before the part. It uses the
# driver's settings and the helpers in bench/server/common.sh.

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
