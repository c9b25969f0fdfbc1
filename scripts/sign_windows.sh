#!/bin/sh
# Signs a Windows program in place with an Authenticode signature (SHA-256),
# with osslsigncode and the operator's code-signing certificate:
#   NETCHECK_SIGN_PKCS12=cert.pfx [NETCHECK_SIGN_PASSWORD_FILE=pass.txt]
#   [NETCHECK_SIGN_TIMESTAMP_URL=http://timestamp.example/] scripts/sign_windows.sh FILE.exe
# The password is read from its file, never from the command line.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 FILE.exe (NETCHECK_SIGN_PKCS12 names the certificate)" >&2; exit 2; }
[ -n "${NETCHECK_SIGN_PKCS12:-}" ] || { echo "sign_windows: NETCHECK_SIGN_PKCS12 is not set" >&2; exit 2; }
file=$1
set -- -pkcs12 "$NETCHECK_SIGN_PKCS12"
[ -z "${NETCHECK_SIGN_PASSWORD_FILE:-}" ] || set -- "$@" -readpass "$NETCHECK_SIGN_PASSWORD_FILE"
[ -z "${NETCHECK_SIGN_TIMESTAMP_URL:-}" ] || set -- "$@" -ts "$NETCHECK_SIGN_TIMESTAMP_URL"
rm -f "$file.signed"
if ! osslsigncode sign "$@" -h sha256 -n netcheck -in "$file" -out "$file.signed" >"$file.sign.log" 2>&1; then
  cat "$file.sign.log" >&2
  rm -f "$file.signed" "$file.sign.log"
  echo "sign_windows: signing $file failed" >&2
  exit 1
fi
rm -f "$file.sign.log"
mv "$file.signed" "$file"
