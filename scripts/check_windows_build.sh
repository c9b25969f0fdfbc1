#!/bin/sh
# Checks what scripts/build_windows.sh made in OUTDIR, with this machine's
# tools (the program itself runs under Wine in the end-to-end tests):
# - OUTDIR/netcheck.exe is a PE32+ console program for x86-64 whose header
#   names Windows 7 (6.1) as the oldest system, importing only the Windows
#   DLLs below and from them only functions Windows 7 SP1 has
#   (packaging/windows/windows7-imports.txt), with no path of this machine
#   inside;
# - the zip holds that program, 使用说明.txt (UTF-8 with a byte order mark,
#   CRLF line ends, the program's SHA-256) and SHA256SUMS, nothing else;
# - the program signed with a test code-signing certificate made here
#   (scripts/sign_windows.sh) verifies with osslsigncode against that
#   certificate's CA, and fails to once a byte of it changes.
#   scripts/check_windows_build.sh OUTDIR
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out=$(cd "$1" && pwd)
exe="$out/netcheck.exe"
version=$(sed -n 's/^project(netcheck VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
zip="$out/netcheck-windows-$version.zip"
allowed_imports="$root/packaging/windows/windows7-imports.txt"
objdump=/usr/bin/x86_64-w64-mingw32-objdump

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# shellcheck source=scripts/lib/checks.sh
. "$root/scripts/lib/checks.sh"

echo "-- $exe"
description=$(file -b "$exe")
echo "  file: $description"
case $description in
"PE32+ executable (console) x86-64"*"for MS Windows"*) ok "PE32+ console program for x86-64" ;;
*) bad "not a PE32+ console program for x86-64" ;;
esac
echo "  size: $(stat -c %s "$exe") bytes"

"$objdump" -p "$exe" >"$work/headers"
for field in MajorSubsystemVersion:6 MinorSubsystemVersion:1 MajorOSystemVersion:6 MinorOSystemVersion:1; do
  name=${field%:*}
  want=${field#*:}
  got=$(awk -v n="$name" '$1 == n { print $2 }' "$work/headers")
  [ "$got" = "$want" ] && ok "$name $got" || bad "$name is '$got', not $want"
done

# The import table: "DLL Name: X" then one line per function.
awk '
  /^\tDLL Name:/ { dll = toupper($3); next }
  /^\tvma:/ { next }
  dll != "" && /^\t[0-9a-f]+\t *[0-9]+ +[A-Za-z_]/ { print dll "!" $3; next }
  /^$/ { if (dll != "") dll = "" }
' "$work/headers" | sort -u >"$work/imports"
dlls=$(cut -d'!' -f1 "$work/imports" | sort -u | xargs)
echo "  imports from: $dlls"
[ -s "$work/imports" ] && ok "$(wc -l <"$work/imports") imported functions" || bad "no imports read"
sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$allowed_imports" | awk '{ print toupper($1) "!" $2 }' |
  sort -u >"$work/allowed"
allowed_dlls=$(cut -d'!' -f1 "$work/allowed" | sort -u | xargs)
for dll in $dlls; do
  case " $allowed_dlls " in
  *" $dll "*) ;;
  *) bad "imports $dll, which is not among the system DLLs allowed" ;;
  esac
done
unknown=$(comm -23 "$work/imports" "$work/allowed")
if [ -z "$unknown" ]; then
  ok "every import is one Windows 7 SP1 has"
else
  bad "imports not listed as present in Windows 7 SP1 (check each, then add it to $allowed_imports):"
  echo "$unknown" | sed 's/^/      /'
fi

# Paths of this machine: the sources, the build, the caches, the home folder.
lib_cache=${NETCHECK_LIB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/netcheck-libs}
found=""
for path in "$root" "$out" "$HOME/" "$lib_cache" /tmp/ /usr/lib/gcc /usr/share/mingw-w64 \
    /usr/x86_64-w64-mingw32; do
  if LC_ALL=C grep -aqF -- "$path" "$exe"; then found="$found $path"; fi
done
[ -z "$found" ] && ok "no path of this machine inside" || bad "paths of this machine inside:$found"

echo "-- $zip"
/usr/bin/python3 - "$zip" "$exe" "$version" <<'PY' || failures=$((failures + 1))
import hashlib, sys, zipfile
zip_path, exe_path, version = sys.argv[1:]
fails = 0
def check(cond, text):
    global fails
    print(("  ok: " if cond else "  FAILED: ") + text)
    fails += 0 if cond else 1
exe = open(exe_path, "rb").read()
sha = hashlib.sha256(exe).hexdigest()
with zipfile.ZipFile(zip_path) as z:
    check(z.testzip() is None, "every member's CRC matches")
    infos = z.infolist()
    def name_of(info):  # GBK without the UTF-8 flag, as Windows reads it
        raw = info.filename.encode("cp437") if not info.flag_bits & 0x800 else info.filename.encode()
        return raw.decode("gbk")
    names = sorted(name_of(i) for i in infos)
    check(names == sorted(["netcheck.exe", "使用说明.txt", "SHA256SUMS"]),
          "holds netcheck.exe, 使用说明.txt and SHA256SUMS only: %s" % names)
    members = {name_of(i): i for i in infos}
    if "使用说明.txt" in members:
        info = members["使用说明.txt"]
        check(b"\x75\x70" in info.extra and "使用说明.txt".encode() in info.extra,
              "the Chinese name also in UTF-8 (Unicode Path field)")
        text = z.read(info)
        check(text.startswith(b"\xef\xbb\xbf"), "使用说明.txt starts with the UTF-8 byte order mark")
        body = text[3:]
        check(body.count(b"\n") > 10 and body.count(b"\n") == body.count(b"\r\n"),
              "使用说明.txt has CRLF line ends only")
        decoded = body.decode("utf-8", errors="replace")
        check("\ufffd" not in decoded, "使用说明.txt is UTF-8")
        check(sha in decoded and version in decoded and "@" not in decoded,
              "使用说明.txt gives the version and the program's SHA-256")
        for phrase in ["Windows 已保护你的电脑", "更多信息", "仍要运行", "360", "HTTPS_PROXY"]:
            check(phrase in decoded, "使用说明.txt mentions %s" % phrase)
    if "netcheck.exe" in members:
        check(z.read(members["netcheck.exe"]) == exe, "its netcheck.exe is the program checked above")
    if "SHA256SUMS" in members:
        sums = z.read(members["SHA256SUMS"]).decode()
        check(sums == "%s  netcheck.exe\n" % sha, "SHA256SUMS gives the program's SHA-256")
sys.exit(1 if fails else 0)
PY

echo "-- Authenticode signature with a test certificate"
# A CA and a code-signing certificate it issued, made for this check only.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=netcheck test code-signing CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout "$work/sign.key" -out "$work/sign.csr" \
  -subj "/CN=netcheck test signer" >/dev/null 2>&1
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  >"$work/sign.ext"
openssl x509 -req -in "$work/sign.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/sign.ext" -out "$work/sign.pem" >/dev/null 2>&1
printf 'test-only password\n' >"$work/password"
openssl pkcs12 -export -inkey "$work/sign.key" -in "$work/sign.pem" -certfile "$work/ca.pem" \
  -passout file:"$work/password" -out "$work/sign.p12" >/dev/null 2>&1
cp "$exe" "$work/netcheck.exe"
if NETCHECK_SIGN_PKCS12="$work/sign.p12" NETCHECK_SIGN_PASSWORD_FILE="$work/password" \
    "$root/scripts/sign_windows.sh" "$work/netcheck.exe"; then
  ok "signed with scripts/sign_windows.sh"
else
  bad "scripts/sign_windows.sh failed"
fi
if osslsigncode verify -CAfile "$work/ca.pem" -in "$work/netcheck.exe" >"$work/verify.log" 2>&1; then
  ok "osslsigncode verify: $(grep -m1 'Signature verification' "$work/verify.log")"
else
  bad "the signature does not verify"
  sed 's/^/      /' "$work/verify.log"
fi
# One byte of the code changed: the page hash no longer matches.
offset=$(( $(stat -c %s "$exe") / 2 ))
cp "$work/netcheck.exe" "$work/tampered.exe"
printf '\001' | dd of="$work/tampered.exe" bs=1 seek="$offset" conv=notrunc status=none
if osslsigncode verify -CAfile "$work/ca.pem" -in "$work/tampered.exe" >/dev/null 2>&1; then
  bad "a changed program still verifies"
else
  ok "a program changed after signing fails to verify"
fi

finish_checks check_windows_build
