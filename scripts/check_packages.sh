#!/bin/sh
# Checks the Debian packages the way an operator meets them: lintian, then a
# real dpkg install, upgrade, remove and purge inside a throw-away root (an
# overlay of this system in a private mount namespace, so nothing reaches the
# real one), systemd-analyze on the installed unit, the installed binaries run
# (netcheck inside an empty network namespace), and Depends covering every
# shared object they load.
# Usage: scripts/check_packages.sh DIST_DIR   (as root; skips otherwise)
set -eu
dist=${1:?usage: check_packages.sh DIST_DIR}
dist=$(cd "$dist" && pwd)
agent=$(ls "$dist"/netcheck_*.deb)
server=$(ls "$dist"/netcheck-server_*.deb)

if [ "$(id -u)" -ne 0 ]; then
  echo "packages: skipped, needs root (mount namespace, chroot, dpkg)"
  exit 0
fi

echo "packages: lintian"
# Warnings are shown; an error fails the check.
if ! report=$(lintian --fail-on error --tag-display-limit 0 "$agent" "$server" 2>&1); then
  echo "$report"; echo "packages: FAILED: lintian reports errors"; exit 1
fi
echo "$report" | grep -v 'running with root privileges' || true

scratch=$(mktemp -d /tmp/netcheck-packages.XXXXXX)
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir "$scratch/pkg"
cp "$agent" "$server" "$scratch/pkg"/

# The second version for the upgrade: the same files under a higher version.
version=$(dpkg-deb -f "$server" Version)
mkdir "$scratch/unpacked"
dpkg-deb -R "$server" "$scratch/unpacked"
sed -i "s/^Version: .*/Version: $version+upgrade1/" "$scratch/unpacked/DEBIAN/control"
dpkg-deb --root-owner-group -b "$scratch/unpacked" "$scratch/pkg/upgrade.deb" >/dev/null
rm -rf "$scratch/unpacked"

# Everything below runs in its own mount namespace: when it ends, for any
# reason, the overlay and every mount inside it are gone with it.
unshare --mount --propagation private sh -eu -s "$scratch" "$(basename "$agent")" \
  "$(basename "$server")" "$version" <<'INSIDE'
scratch=$1; agent=/pkg/$2; server=/pkg/$3; version=$4
mkdir -p "$scratch/layers"
# The upper layer on its own file system: overlayfs refuses one inside its lower.
mount -t tmpfs -o size=1g scratch "$scratch/layers"
mkdir -p "$scratch/layers/upper" "$scratch/layers/work" "$scratch/root"
mount -t overlay overlay \
  -o lowerdir=/,upperdir="$scratch/layers/upper",workdir="$scratch/layers/work" "$scratch/root"
root=$scratch/root
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
for d in run tmp; do mount -t tmpfs "$d" "$root/$d"; done
mkdir -p "$root/pkg"
mount --bind "$scratch/pkg" "$root/pkg"
# No manual-page index rebuild for a throw-away root.
rm -f "$root/var/lib/man-db/auto-update"
printf 'nameserver 127.0.0.1\n' >"$root/etc/resolv.conf"

failures=0
fail() { echo "packages: FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "packages: ok: $*"; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }

if [ -e "$root/usr/bin/netcheck-server" ] || [ -e "$root/usr/bin/netcheck" ]; then
  echo "packages: FAILED: this system already has netcheck installed in /usr/bin"; exit 1
fi

echo "packages: dpkg -i into the scratch root"
in_root dpkg -i "$agent" "$server" </dev/null >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg -i"; exit 1; }
ok "both packages installed"

out=$(in_root netcheck-server --version) || true
[ "$out" = "netcheck-server $version" ] && ok "netcheck-server --version: $out" ||
  fail "netcheck-server --version printed '$out', not 'netcheck-server $version'"

# Every option a command's --help lists is in netcheck-server(8).
manual=$(zcat "$root/usr/share/man/man8/netcheck-server.8.gz" | sed 's/\\-/-/g')
for command in serve add-admin remove-admin list-admins add-token list-tokens revoke-token \
  bind-config; do
  if ! help=$(in_root netcheck-server "$command" --help 2>&1); then
    fail "netcheck-server $command --help: $help"; continue
  fi
  before=$failures
  for option in $(echo "$help" | grep -o -e '--[a-z][a-z-]*' | sort -u); do
    echo "$manual" | grep -q -e "$option\b" || fail "netcheck-server(8) lacks $command $option"
  done
  [ "$failures" -eq "$before" ] && ok "netcheck-server(8) names every option of $command"
done

# The check program takes no options: one whole run with no network at all
# (its own network namespace, loopback down) must still end with status 0.
out=$(timeout 60 unshare --net chroot "$root" env -i PATH=/usr/bin:/bin /usr/bin/netcheck \
  </dev/null 2>&1) && status=0 || status=$?
case "$out" in
*网络环境连通性与\ DNS\ 自检工具*上报失败*)
  [ "$status" -eq 0 ] && ok "netcheck ran offline to its end" || fail "netcheck exit $status" ;;
*) fail "netcheck output: $out" ;;
esac

# Every shared object a binary names (DT_NEEDED) belongs to a package its
# Depends lists; what those load in turn is their packages' business.
for pair in "netcheck:/usr/bin/netcheck" "netcheck-server:/usr/bin/netcheck-server"; do
  package=${pair%%:*}; binary=${pair#*:}
  depends=$(in_root dpkg-query -W -f='${Depends}' "$package")
  before=$failures
  needed=$(readelf -d "$root$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for name in $needed; do
    lib=$(in_root ldd "$binary" | awk -v n="$name" '
      $1 == n && $2 == "=>" { print $3 }
      substr($1, length($1) - length(n)) == "/" n { print $1 }')
    [ -n "$lib" ] || { fail "$binary: $name not found"; continue; }
    owner=$(in_root dpkg-query -S "$lib" 2>/dev/null ||
            in_root dpkg-query -S "$(in_root readlink -f "$lib")" 2>/dev/null) ||
      { fail "$binary: no package owns $lib"; continue; }
    owner=${owner%%:*}
    case ", $depends" in
    *", $owner"*) ;;
    *) fail "$package: loads $lib from $owner, which Depends ($depends) lacks" ;;
    esac
  done
  [ "$failures" -eq "$before" ] && ok "$package Depends covers $(echo $needed): $depends"
done

entry=$(in_root getent passwd netcheck-server) || fail "no netcheck-server user"
uid=$(echo "$entry" | cut -d: -f3)
case "$entry" in
*:/var/lib/netcheck-server:/usr/sbin/nologin) [ "$uid" -lt 1000 ] &&
  ok "system user: $entry" || fail "user is not a system user: $entry" ;;
*) fail "user entry: $entry" ;;
esac
owner=$(in_root stat -c '%U:%G %a' /var/lib/netcheck-server)
[ "$owner" = "netcheck-server:netcheck-server 750" ] && ok "state directory $owner" ||
  fail "state directory is $owner"
in_root dpkg-query -W -f='${Conffiles}\n' netcheck-server | grep -q '/etc/default/netcheck-server' &&
  ok "/etc/default/netcheck-server is a conffile" || fail "defaults file is no conffile"
grep -v -e '^#' -e '^[[:space:]]*$' "$root/etc/default/netcheck-server" | grep -q . &&
  fail "the defaults file sets something; every line should be commented out" ||
  ok "the defaults file is all comments"

# serve as the unit runs it: the service's user, no capability, no new
# privileges, in the state directory, with the packaged defaults; here in a
# network namespace of its own with loopback only.
echo "packages: serve as netcheck-server in the state directory"
unshare --net sh -eu -s "$root" >"$scratch/serve.log" 2>&1 <<'SERVE' && status=0 || status=$?
root=$1
ip link set lo up
chroot "$root" setpriv --reuid=netcheck-server --regid=netcheck-server --init-groups \
  --no-new-privs --bounding-set=-all --inh-caps=-all \
  sh -c 'cd /var/lib/netcheck-server && exec netcheck-server serve --plain-http --listen 127.0.0.1:8443' &
pid=$!
healthy=no
for attempt in $(seq 50); do
  if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1:8443/healthz)" = 200 ]; then
    healthy=yes; break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" && stopped=0 || stopped=$?
echo "healthy=$healthy stopped=$stopped"
[ "$healthy" = yes ] && [ "$stopped" -eq 0 ]
SERVE
if [ "$status" -eq 0 ]; then
  ok "serve answered /healthz and stopped with status 0 on SIGTERM"
else
  cat "$scratch/serve.log"; fail "serve as the service user"
fi
db=/var/lib/netcheck-server/netcheck-records.db
[ "$(in_root stat -c %U "$db" 2>/dev/null)" = netcheck-server ] &&
  ok "serve made $db, owned by netcheck-server" || fail "no database made by serve at $db"

unit=/lib/systemd/system/netcheck-server.service
verify() {
  if ! report=$(in_root systemd-analyze verify "$unit" 2>&1) || [ -n "$report" ]; then
    fail "systemd-analyze verify ($1): $report"
  else
    ok "systemd-analyze verify ($1)"
  fi
}
verify "as installed"
unit=/lib/systemd/system/netcheck-server@2.service
ln -s netcheck-server@.service "$root$unit"
verify "an instance of the template"
rm "$root$unit"
unit=/lib/systemd/system/netcheck-server.service
dropin=$root/etc/systemd/system/netcheck-server.service.d
mkdir -p "$dropin"
cp "$root/usr/share/doc/netcheck-server/examples/bind-privileged-port.conf" "$dropin/"
verify "with the drop-in for port 443"
rm -rf "$dropin"
exposure=$(in_root systemd-analyze security --offline=true "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
echo "packages: systemd-analyze security exposure of the unit: ${exposure:-unknown}"
awk -v e="${exposure:-99}" 'BEGIN { exit !(e < 3.0) }' && ok "exposure under 3.0" ||
  fail "exposure ${exposure:-unknown}, expected under 3.0 (OK)"

echo "packages: upgrade to $version+upgrade1 keeps the database and the defaults"
in_root sqlite3 "$db" "CREATE TABLE kept(v TEXT); INSERT INTO kept VALUES ('before upgrade');"
in_root chown -R netcheck-server: /var/lib/netcheck-server
sed -i 's|^#NETCHECK_SERVER_OPTIONS="--listen 127.0.0.1:8081|NETCHECK_SERVER_OPTIONS="--listen 127.0.0.1:8081|' \
  "$root/etc/default/netcheck-server"
edited=$(cat "$root/etc/default/netcheck-server")
# Standard input is empty: a conffile question would fail the upgrade.
in_root dpkg -i /pkg/upgrade.deb </dev/null >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg -i of the upgrade"; }
[ "$(in_root dpkg-query -W -f='${Version}' netcheck-server)" = "$version+upgrade1" ] &&
  ok "upgraded" || fail "version after upgrade"
[ "$(in_root sqlite3 "$db" 'SELECT v FROM kept')" = "before upgrade" ] && ok "database kept across the upgrade" || fail "database lost in upgrade"
[ "$(cat "$root/etc/default/netcheck-server")" = "$edited" ] &&
  ok "edited defaults file kept across the upgrade" || fail "defaults file changed by upgrade"
[ "$(in_root id -u netcheck-server)" = "$uid" ] && ok "same user id" || fail "user id changed"

echo "packages: remove keeps the data, purge deletes it"
in_root dpkg -r netcheck-server </dev/null >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg -r"; }
[ ! -e "$root/usr/bin/netcheck-server" ] && [ ! -e "$root$unit" ] &&
  [ ! -e "$root/lib/systemd/system/netcheck-server@.service" ] &&
  ok "binary and unit removed" || fail "files left after remove"
[ -f "$root$db" ] &&
  [ "$(cat "$root/etc/default/netcheck-server")" = "$edited" ] &&
  ok "database and defaults kept after remove" || fail "data lost on remove"
in_root dpkg -P netcheck-server </dev/null >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg -P"; }
[ ! -e "$root/var/lib/netcheck-server" ] && [ ! -e "$root/etc/default/netcheck-server" ] &&
  ok "purge deleted the database and the defaults" || fail "purge left data behind"
in_root dpkg-query -W netcheck-server >/dev/null 2>&1 && fail "still known to dpkg" || true
in_root dpkg -P netcheck </dev/null >/dev/null 2>&1 && [ ! -e "$root/usr/bin/netcheck" ] &&
  ok "netcheck purged" || fail "netcheck purge"

[ "$failures" -eq 0 ] || { echo "packages: $failures check(s) failed"; exit 1; }
echo "packages: all checks passed"
INSIDE
