#!/bin/bash
# The whole system on one machine, in network namespaces: a named serving the
# probe domain's views made by `netcheck-server bind-config`, one unbound
# resolver per carrier situation, netcheck-server, and three schools running
# the unchanged netcheck binary. Prints the schools table and how to open the
# admin view, then waits; Ctrl-C (or `./scripts/demo.sh stop` from another
# terminal) tears everything down. Needs root. Nothing leaves the namespaces:
# their only links lead to a router namespace that knows no other network, and
# the admin view is served to the host on 127.0.0.1 only.
#   ./scripts/demo.sh [start]   set up, build, run, wait
#   ./scripts/demo.sh stop      tear down what a demo left
#   NETCHECK_DEMO_PORT          the host's port for the admin view (default 8443)
#   NETCHECK_RELEASE_BUILD      build folder (default build-release, shared with run.sh
#                               and serve_local.sh)
set -eu
cd "$(dirname "$0")/.."
repo=$(pwd)
state=/run/netcheck-demo
prefix=ncdemo
port=${NETCHECK_DEMO_PORT:-8443}
. ./scripts/lib/release_build.sh
gateway=192.0.2.254

# namespace -> its address; the carrier table below places them.
named_addr=192.0.2.53
server_addr=192.0.2.80
telecom_resolver=198.51.100.53
unicom_resolver=198.51.100.117
fakeip_resolver=198.51.100.153

stop_all() {
  trap - INT TERM EXIT
  if [ -d "$state" ]; then
    for pidfile in "$state"/*.pid; do
      [ -e "$pidfile" ] || continue
      pid=$(cat "$pidfile")
      kill "$pid" 2>/dev/null || true
    done
    for _ in $(seq 50); do  # 5 s for them to finish
      alive=0
      for pidfile in "$state"/*.pid; do
        [ -e "$pidfile" ] || continue
        kill -0 "$(cat "$pidfile")" 2>/dev/null && alive=1
      done
      [ "$alive" = 0 ] && break
      sleep 0.1
    done
    for pidfile in "$state"/*.pid; do
      [ -e "$pidfile" ] || continue
      kill -9 "$(cat "$pidfile")" 2>/dev/null || true
    done
  fi
  for ns in $(ip netns list | awk '{print $1}' | grep "^$prefix-" || true); do
    ip netns del "$ns"
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$state"
}

if [ "${1:-start}" = stop ]; then
  # The running demo tears down on SIGTERM; what it leaves is removed here.
  if [ -e "$state/demo.script" ]; then
    script_pid=$(cat "$state/demo.script")
    kill "$script_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$script_pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  stop_all
  echo "demo: stopped"
  exit 0
fi
if [ "${1:-start}" != start ]; then
  echo "usage: $0 [start|stop]" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "demo: run as root (network namespaces)" >&2
  exit 1
fi
if [ -d "$state" ]; then
  echo "demo: already running (or left over); ./scripts/demo.sh stop first" >&2
  exit 1
fi
require_free_port demo "$port"
# The schools' netcheck must be built for the demo's server and probe domain.
if [ -e "$release_build/CMakeCache.txt" ] &&
  ! grep -qx 'NETCHECK_SERVER_URL:STRING=https://report.netcheck.example/' \
    "$release_build/CMakeCache.txt"; then
  echo "demo: $release_build is configured for another report server; set NETCHECK_RELEASE_BUILD to a folder of its own" >&2
  exit 1
fi

./scripts/setup.sh
build_release netcheck netcheck-server
server_bin=$release_build/netcheck-server
netcheck_bin=$release_build/netcheck

mkdir -p "$state"
echo $$ >"$state/demo.script"
trap stop_all INT TERM EXIT

# Starts a program in the background inside a namespace; remembers its pid.
start_in() {  # NAME NS PROGRAM ARGS...
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" >"$state/$name.log" 2>&1 &
  echo $! >"$state/$name.pid"
}

# Waits (10 s at most) until FILE holds TEXT.
wait_for_log() {  # FILE TEXT
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: $1 does not say '$2':" >&2
  cat "$1" >&2
  exit 1
}

ip netns add "$prefix-hub"
ip -n "$prefix-hub" link set lo up
ip netns exec "$prefix-hub" sysctl -q -w net.ipv4.ip_forward=1
links=0
# A namespace linked to the hub, holding ADDRESS; everything it sends goes to
# the hub, which routes only between the demo's namespaces.
add_spoke() {  # NS ADDRESS
  links=$((links + 1))
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip -n "$1" link add e0 type veth peer name "h$links" netns "$prefix-hub"
  ip -n "$1" addr add "$2/32" dev e0
  ip -n "$1" link set e0 up
  ip -n "$1" route add "$gateway" dev e0
  ip -n "$1" route add default via "$gateway" dev e0
  ip -n "$prefix-hub" addr add "$gateway/32" dev "h$links"
  ip -n "$prefix-hub" link set "h$links" up
  ip -n "$prefix-hub" route add "$2/32" dev "h$links"
}

echo "== certificates (a demo CA made now, in $state)"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=netcheck demo CA" \
  -keyout "$state/ca.key" -out "$state/ca.pem" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=report.netcheck.example" \
  -keyout "$state/server.key" -out "$state/server.csr" >/dev/null 2>&1
printf 'subjectAltName=DNS:report.netcheck.example,DNS:localhost,IP:127.0.0.1\n' >"$state/san.ext"
openssl x509 -req -in "$state/server.csr" -CA "$state/ca.pem" -CAkey "$state/ca.key" \
  -CAcreateserial -days 2 -extfile "$state/san.ext" -out "$state/server.pem" >/dev/null 2>&1
ca_hash=$(openssl x509 -hash -noout -in "$state/ca.pem")

cat >"$state/carriers.csv" <<'EOF'
# The demo's carrier prefix table: the schools and resolvers sit in these.
198.51.100.0/26,电信
198.51.100.64/26,联通
198.51.100.128/26,移动
198.51.100.192/26,教育网
EOF

echo "== named with the views from bind-config"
mkdir -p "$state/views"
"$server_bin" bind-config --carriers "$state/carriers.csv" --domain probe.netcheck.example \
  --nameserver "ns1.probe.netcheck.example=$named_addr" --out "$state/views"
cat >"$state/named.conf" <<EOF
options {
	directory "$state";
	pid-file "$state/named.pid.own";
	session-keyfile "$state/session.key";
	listen-on { $named_addr; };
	listen-on-v6 { none; };
	recursion no;
	dnssec-validation no;
};
include "$state/views/named.conf.netcheck";
EOF
add_spoke "$prefix-dns" "$named_addr"
start_in named "$prefix-dns" /usr/sbin/named -g -c "$state/named.conf"
wait_for_log "$state/named.log" " running$"

echo "== resolvers: 电信, 联通, and one that answers 198.18.0.5 itself"
start_resolver() {  # NAME ADDRESS [LOCAL-ANSWER]
  local conf=$state/unbound-$1.conf
  cat >"$conf" <<EOF
server:
	verbosity: 1
	interface: $2
	outgoing-interface: $2
	access-control: 0.0.0.0/0 allow
	do-daemonize: no
	chroot: ""
	username: ""
	directory: "$state"
	pidfile: "$state/unbound-$1.pid.own"
	use-syslog: no
	logfile: ""
	module-config: "iterator"
	do-not-query-localhost: no
	num-threads: 1
EOF
  if [ -n "${3:-}" ]; then
    printf '\tlocal-zone: "probe.netcheck.example." static\n\tlocal-data: "probe.netcheck.example. 300 IN A %s"\n' \
      "$3" >>"$conf"
  else
    printf 'stub-zone:\n\tname: "probe.netcheck.example."\n\tstub-addr: %s\n' "$named_addr" >>"$conf"
  fi
  add_spoke "$prefix-r-$1" "$2"
  start_in "unbound-$1" "$prefix-r-$1" /usr/sbin/unbound -d -c "$conf"
  wait_for_log "$state/unbound-$1.log" "start of service"
}
start_resolver telecom "$telecom_resolver"
start_resolver unicom "$unicom_resolver"
start_resolver fakeip "$fakeip_resolver" 198.18.0.5

echo "== netcheck-server"
database="sqlite:$state/records.db"
password=$(openssl rand -base64 18 | tr -d '/+=' | cut -c1-16)
printf '%s\n' "$password" | "$server_bin" add-admin demo --database "$database" --create >/dev/null
token=$("$server_bin" add-token demo-script --database "$database")
printf 'Authorization: Bearer %s\n' "$token" >"$state/authorization"
chmod 600 "$state/authorization"
add_spoke "$prefix-srv" "$server_addr"
start_in server "$prefix-srv" "$server_bin" serve --listen "$server_addr:443" \
  --tls-cert "$state/server.pem" --tls-key "$state/server.key" --database "$database" \
  --carriers "$state/carriers.csv"
# The same database served to the host, on its loopback only, for the browser.
"$server_bin" serve --listen "127.0.0.1:$port" --tls-cert "$state/server.pem" \
  --tls-key "$state/server.key" --database "$database" --carriers "$state/carriers.csv" \
  >"$state/host-server.log" 2>&1 &
echo $! >"$state/host-server.pid"
host_healthy() {
  curl -sS --max-time 5 --cacert "$state/ca.pem" -o /dev/null \
    "https://127.0.0.1:$port/healthz" 2>/dev/null
}
for _ in $(seq 100); do
  kill -0 "$(cat "$state/host-server.pid")" 2>/dev/null || break
  host_healthy && break
  sleep 0.1
done
if ! kill -0 "$(cat "$state/host-server.pid")" 2>/dev/null || ! host_healthy; then
  echo "demo: the admin view's server on 127.0.0.1:$port did not start: $(tail -n 1 "$state/host-server.log")" >&2
  exit 1
fi

in_server() {  # curl arguments: a request to the namespaced server
  ip netns exec "$prefix-srv" curl -sS --max-time 10 --cacert "$state/ca.pem" \
    --resolve "report.netcheck.example:443:$server_addr" "$@"
}
for _ in $(seq 100); do
  in_server -o /dev/null https://report.netcheck.example/healthz 2>/dev/null && break
  sleep 0.1
done

run_school() {  # NUMBER NAME ADDRESS RESOLVER
  local ns=$prefix-school$1
  add_spoke "$ns" "$3"
  mkdir -p "/etc/netns/$ns/ssl/certs"
  printf 'nameserver %s\n' "$4" >"/etc/netns/$ns/resolv.conf"
  printf '127.0.0.1 localhost\n%s report.netcheck.example\n' "$server_addr" >"/etc/netns/$ns/hosts"
  cp "$state/ca.pem" "/etc/netns/$ns/ssl/certs/ca-certificates.crt"
  cp "$state/ca.pem" "/etc/netns/$ns/ssl/certs/$ca_hash.0"
  echo "== $2: public address $3, resolver $4"
  printf '%s\n' "$2" | ip netns exec "$ns" env -i PATH=/usr/bin:/bin "$netcheck_bin"
}
run_school 1 "城东中学" 198.51.100.10 "$telecom_resolver"  # 电信 and 电信: match
run_school 2 "城西中学" 198.51.100.11 "$unicom_resolver"   # 电信 and 联通: cross_carrier
run_school 3 "北湖中学" 198.51.100.140 "$fakeip_resolver"  # a proxy answering DNS: fake_ip

echo "== the schools table (/admin/api/schools)"
in_server -H "@$state/authorization" https://report.netcheck.example/admin/api/schools |
  python3 -c '
import json, sys, unicodedata
def pad(text, width):  # Chinese characters take two columns
    used = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)
    return text + " " * max(1, width - used)
def counts(d):
    return ", ".join("%s %d" % (k, v) for k, v in sorted(d.items()) if v) or "-"
rows = [("school", "records", "last seen", "public carrier", "DNS carrier", "verdicts")]
for s in json.load(sys.stdin)["schools"]:
    rows.append((s["school"], str(s["records"]), s["last_seen"], counts(s["public_carriers"]),
                 counts(s["dns_carriers"]), counts(s["verdicts"])))
for row in rows:
    print("".join(pad(cell, w) for cell, w in zip(row, (12, 9, 22, 16, 14, 0))).rstrip())
'

cat <<EOF

== the admin view, from this machine
  address:  https://127.0.0.1:$port/admin/
  user:     demo
  password: $password
  database: $database
  another operator: $server_bin add-admin NAME --database $database
  an API token:     $server_bin add-token NAME --database $database
  The certificate comes from the demo's CA ($state/ca.pem): trust it or accept the warning.
  From another machine: ssh -L $port:127.0.0.1:$port root@THIS-HOST, then the same address.

Ctrl-C (or ./scripts/demo.sh stop) tears everything down.
EOF
while true; do
  sleep 3600 &
  echo $! >"$state/sleep.pid"
  wait $!  # returns at once on a signal, so the teardown runs
done
