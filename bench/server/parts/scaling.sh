# shellcheck shell=bash
# The scaling part of the server benchmark, sourced by bench/server/run.sh: Submissions and
# /api/ip with 1, 2 and 4 I/O threads on 1, 2 and 4 cores. It uses the driver's settings and the
# helpers in bench/server/common.sh.

part_scaling() {
  echo
  echo "== scaling: submissions (SQLite) and /api/ip with 1, 2 and 4 I/O threads on 1, 2 and 4 cores"
  local sets=() wrk_sets=() names=()
  if [ -n "$pinned" ]; then
    sets=(0 0,1 0-3)
    names=(1 2 4)
    if [ "$cores" -ge 8 ]; then
      wrk_sets=(2,3 2,3 4-7)
    else
      wrk_sets=(2,3 2,3 "")  # no cores left for wrk beside 4 server cores
    fi
  else
    sets=("")
    names=("all $cores (unpinned)")
    wrk_sets=("")
  fi
  note ""
  note "### How cost grows with threads and cores"
  note ""
  if [ -n "$pinned" ]; then
    note "wrk -t2 -c64 for $seconds s per cell, one round; the server on the cores named (taskset)," \
      "wrk on cores 2,3 (on 4-7 beside 4 server cores: on this machine those are the build cores," \
      "shared with other work, so the 4-core rows are noisier); submissions into a fresh SQLite" \
      "database each time."
  else
    note "wrk -t2 -c64 for $seconds s per cell, one round, nothing pinned: the server and wrk share" \
      "this machine's $cores cores; submissions into a fresh SQLite database each time."
  fi
  note ""
  note "| cores | I/O threads | GET /api/ip req/s | p99 | submissions/s | p99 |"
  note "|---|---:|---:|---:|---:|---:|"
  local s threads out_ip out_sub
  for s in "${!sets[@]}"; do
    if [ -n "$pinned" ] && [ -z "${wrk_sets[$s]}" ]; then
      note "| ${names[$s]} | - | not measured: no cores left for wrk | | | |"
      continue
    fi
    holdLock
    for threads in 1 2 4; do
      local server_on="" wrk_on=""
      [ -z "${sets[$s]}" ] || server_on="taskset -c ${sets[$s]}"
      [ -z "${wrk_sets[$s]}" ] || wrk_on="taskset -c ${wrk_sets[$s]}"
      echo "-- cores ${names[$s]}, $threads threads"
      out_ip="$work/scale-ip-$s-$threads.txt"
      out_sub="$work/scale-sub-$s-$threads.txt"
      ON=$server_on THREADS=$threads startServer "sqlite:$work/scale-$s-$threads.db"
      ON_WRK=$wrk_on wrkRun "$out_ip" "$here/ip.lua" "https://127.0.0.1:$server_port/api/ip"
      ON_WRK=$wrk_on wrkRun "$out_sub" "$here/submit.lua" "https://127.0.0.1:$server_port/api/client_submit"
      stopPid "$server_pid"
      rm -f "$work/scale-$s-$threads.db"*
      note "| ${names[$s]} | $threads | $(commas "$(okRate "$out_ip")") | $(p99Of "$out_ip") ms |" \
        "$(commas "$(okRate "$out_sub")") | $(p99Of "$out_sub") ms |"
    done
    dropLock
  done
}
