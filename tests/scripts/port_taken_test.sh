#!/bin/bash
# demo.sh and serve_local.sh with the port they need already taken: each
# stops at once with one line naming the port, prints no address or
# password, starts nothing and leaves nothing behind.
set -u
repo=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the demo needs root" >&2
  exit 77
fi
if [ -e /run/netcheck-demo ]; then
  echo "skipped: a demo is running on this machine" >&2
  exit 77
fi
work=$(mktemp -d)
holder_pid=""
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Something else listens on a free port of loopback, as serve_local.sh would.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(120)
' >"$work/port" &
holder_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port=$(cat "$work/port")
[ -n "$port" ] || { echo "FAIL: no port held" >&2; exit 1; }

failures=0
check() {  # NAME COMMAND...
  local name=$1
  shift
  local started=$SECONDS
  timeout 60 "$@" >"$work/out" 2>"$work/err" </dev/null
  local status=$?
  local took=$((SECONDS - started))
  local lines
  lines=$(wc -l <"$work/err")
  if [ "$status" != 1 ] || [ -s "$work/out" ] || [ "$lines" != 1 ] ||
    ! grep -q "port $port is already in use by python3" "$work/err" || [ "$took" -gt 30 ]; then
    echo "FAIL: $name: status $status after ${took}s" >&2
    echo "--- stdout" >&2; cat "$work/out" >&2
    echo "--- stderr" >&2; cat "$work/err" >&2
    failures=$((failures + 1))
  else
    echo "ok: $name: $(cat "$work/err")"
  fi
}

check demo env NETCHECK_DEMO_PORT="$port" NETCHECK_RELEASE_BUILD="$work/build" \
  "$repo/scripts/demo.sh"
[ -e /run/netcheck-demo ] && { echo "FAIL: the demo left /run/netcheck-demo" >&2; failures=$((failures + 1)); }
ip netns list | grep -q '^ncdemo-' && { echo "FAIL: the demo left namespaces" >&2; failures=$((failures + 1)); }
check serve_local env NETCHECK_LOCAL_DIR="$work/local" NETCHECK_RELEASE_BUILD="$work/build" \
  "$repo/scripts/serve_local.sh" --listen "127.0.0.1:$port"
check "serve_local --listen=" env NETCHECK_LOCAL_DIR="$work/local" \
  NETCHECK_RELEASE_BUILD="$work/build" "$repo/scripts/serve_local.sh" "--listen=127.0.0.1:$port"
[ -e "$work/build" ] && { echo "FAIL: a build was started" >&2; failures=$((failures + 1)); }
[ -e "$work/local" ] && { echo "FAIL: serve_local.sh made its folder" >&2; failures=$((failures + 1)); }
exit $((failures > 0))
