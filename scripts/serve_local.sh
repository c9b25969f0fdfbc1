#!/bin/sh
# Runs netcheck-server on this machine to try it: a self-signed certificate
# for localhost, made on first use, and the SQLite database both live in
# $NETCHECK_LOCAL_DIR (default ./local-server); it listens on 127.0.0.1:8443.
# Further arguments are serve options (--carriers FILE, --listen ..., ...).
# It builds in the folder run.sh and demo.sh share (build-release).
set -eu
cd "$(dirname "$0")/.."
. ./scripts/lib/release_build.sh
dir=${NETCHECK_LOCAL_DIR:-local-server}
case $dir in
  /*) ;;
  *) dir=$(pwd)/$dir ;;
esac
database="sqlite:$dir/netcheck-records.db"

# The ports of the --listen options given, else the default one.
ports=""
expect_listen=0
for arg in "$@"; do
  if [ "$expect_listen" = 1 ]; then
    ports="$ports ${arg##*:}"
    expect_listen=0
    continue
  fi
  case $arg in
    --listen) expect_listen=1 ;;
    --listen=*) ports="$ports ${arg##*:}" ;;
  esac
done
[ -n "$ports" ] || ports=8443
for port in $ports; do
  [ "$port" = 0 ] || require_free_port serve_local.sh "$port"
done

binary=$release_build/netcheck-server
build_release netcheck-server
mkdir -p "$dir"
if [ ! -f "$dir/cert.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  echo "made $dir/cert.pem (self-signed, for localhost; curl --cacert $dir/cert.pem ...)" >&2
fi
cat >&2 <<EOF
database: $database
  an operator: $binary add-admin NAME --database $database
  an API token: $binary add-token NAME --database $database
EOF
exec "$binary" serve --tls-cert "$dir/cert.pem" --tls-key "$dir/key.pem" \
  --database "$database" "$@"
