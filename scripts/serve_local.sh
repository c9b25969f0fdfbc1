#!/bin/sh
# Runs netcheck-server on this machine to try it: a self-signed certificate
# for localhost, made on first use, and the SQLite database both live in
# $NETCHECK_LOCAL_DIR (default ./local-server); it listens on 127.0.0.1:8443.
# Further arguments are serve options (--carriers FILE, --listen ..., ...).
set -eu
cd "$(dirname "$0")/.."
dir=${NETCHECK_LOCAL_DIR:-local-server}
binary=build/netcheck-server
if [ ! -x "$binary" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$(getconf _NPROCESSORS_ONLN)" --target netcheck-server
fi
mkdir -p "$dir"
if [ ! -f "$dir/cert.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  echo "made $dir/cert.pem (self-signed, for localhost; curl --cacert $dir/cert.pem ...)" >&2
fi
exec "$binary" serve --tls-cert "$dir/cert.pem" --tls-key "$dir/key.pem" \
  --database "sqlite:$dir/netcheck-records.db" "$@"
