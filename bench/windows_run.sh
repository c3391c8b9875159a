#!/usr/bin/env bash
# The Windows program under Wine against the Linux program, side by side: the same token (one
# SoftHSM2 token directory, read by SoftHSM2's Linux module and by its Windows DLL), the same
# server (the repository's test TLS server on 127.0.0.104:443, requiring the client
# certificate), runs interleaved. Prints the .exe's size, the start-up of each program (a run
# that stops at its empty input) and a "test" run of each, as medians of ROUNDS rounds; then the
# Windows program's "test" run again with 500 more roots in the ROOT store, which the system's
# verifier looks up rather than reads whole, so the run should not cost more.
#
#   scripts/build-windows && bench/windows_run.sh [ROUNDS]
#
# Needs the Linux build (build/) and the Windows build with its tests (build-windows/).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-15}
address=127.0.0.104
pin=1234
exe=build-windows/varlow-a3-bridge.exe
linux=build/varlow-a3-bridge
server=build/tests/tls-server/varlow-test-tls-server
trust=build-windows/tests/windows/varlow-test-trust-root.exe
softhsm_dll=$(sed -n 's/^VARLOW_SOFTHSM_DLL:FILEPATH=//p' build-windows/CMakeCache.txt)
for f in "$exe" "$linux" "$server" "$trust" "$softhsm_dll"; do
  [ -e "$f" ] || { echo "missing $f: build both first" >&2; exit 1; }
done

export WINEPREFIX=$PWD/build-windows/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wineserver -k 2>/dev/null || true # one left by an interrupted run
wineserver -p
wine cmd /c exit >/dev/null 2>&1 </dev/null

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wine "$trust" remove "$work/server-ca.pem" 2>/dev/null || true
  [ -e "$work/extra-roots.pem" ] && wine "$trust" remove "$work/extra-roots.pem" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# PKI: a client key and certificate under a root; a server certificate for the address.
cert() { # cert NAME SUBJECT ISSUER EXTENSIONS (ISSUER "-" for self-signed)
  openssl req -new -newkey rsa:2048 -nodes -subj "$2" -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  printf '%b' "$4" >"$work/$1.ext"
  if [ "$3" = - ]; then
    openssl x509 -req -in "$work/$1.csr" -signkey "$work/$1.key" -days 2 -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
  else
    openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" -CAcreateserial -days 2 \
      -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
  fi
}
ca='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'
cert root "/CN=Bench client root" - "$ca"
cert client "/CN=Bench client" root 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n'
cert server-ca "/CN=Bench server CA $$" - "$ca"
cert server "/CN=$address" server-ca "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:$address\n"

# The token, made by the Linux tools; both modules read the same directory.
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" >"$work/softhsm2.conf"
printf 'directories.tokendir = Z:%s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" >"$work/softhsm2-windows.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label bench --pin "$pin" --so-pin 12345678 >/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$work/client.key" -out "$work/client.p8"
softhsm2-util --import "$work/client.p8" --token bench --label bench --id 01 --pin "$pin" >/dev/null
openssl x509 -in "$work/client.pem" -outform DER -out "$work/client.der"
pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label bench --login --pin "$pin" \
  --write-object "$work/client.der" --type cert --id 01 --label client >/dev/null
printf 'hide_uninitialized_slots\n' >"$work/shim-linux.conf"
printf 'target Z:%s\nhide_uninitialized_slots\n' "$softhsm_dll" >"$work/shim-windows.conf"

"$server" --listen "$address:443" --cert "$work/server.pem" --key "$work/server.key" --verify require \
  --client-ca "$work/root.pem" --connections 0 --lifetime 600 --ready-file "$work/ready" \
  --status 200 --body /dev/null >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.05; done
[ -s "$work/ready" ] || { cat "$work/server.log"; exit 1; }
wine "$trust" add "$work/server-ca.pem"

thumb=$(openssl x509 -in "$work/client.pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :)
op="{\"mode\":\"test\",\"url\":\"https://$address/ws\",\"pin\":\"$pin\",\"certificate_thumbprint\":\"$thumb\"}"

run_linux() {
  SSL_CERT_FILE=$work/server-ca.pem VARLOW_SHIM_CONFIG=$work/shim-linux.conf \
    VARLOW_A3_PKCS11_LIB=$PWD/build/tests/pkcs11-shim/libvarlow_pkcs11_shim.so "$linux"
}
run_wine() {
  SOFTHSM2_CONF=Z:$work/softhsm2-windows.conf VARLOW_SHIM_CONFIG=Z:$work/shim-windows.conf \
    VARLOW_A3_PKCS11_LIB=Z:$PWD/build-windows/tests/pkcs11-shim/varlow_pkcs11_shim.dll wine "$exe"
}
ms() { # ms COMMAND...: wall milliseconds of one run, its output kept in $work/out
  local start end
  start=$(date +%s%N)
  "$@" >"$work/out" 2>/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# Each program once before measuring: caches warm, the Wine services up.
run_linux <<<"$op" >/dev/null
run_wine <<<"$op" >"$work/first"
grep -q '"ok":true' "$work/first" || { echo "the Windows program failed: $(cat "$work/first")" >&2; exit 1; }

for _ in $(seq "$rounds"); do
  ms run_linux </dev/null >>"$work/start-linux"
  ms run_wine </dev/null >>"$work/start-wine"
  ms run_linux <<<"$op" >>"$work/test-linux"
  grep -q '"ok":true' "$work/out" || { echo "Linux run failed: $(cat "$work/out")" >&2; exit 1; }
  ms run_wine <<<"$op" >>"$work/test-wine"
  grep -q '"ok":true' "$work/out" || { echo "Wine run failed: $(cat "$work/out")" >&2; exit 1; }
done

# 500 more roots in the ROOT store: one key, 500 self-signed certificates of different names.
openssl ecparam -name prime256v1 -genkey -noout -out "$work/extra.key" 2>/dev/null
for i in $(seq 500); do
  openssl req -x509 -key "$work/extra.key" -subj "/O=Varlow bench/CN=Extra root $i" -days 2 \
    2>/dev/null
done >"$work/extra-roots.pem"
wine "$trust" add "$work/extra-roots.pem"
run_wine <<<"$op" >/dev/null
for _ in $(seq "$rounds"); do
  ms run_linux <<<"$op" >>"$work/test500-linux"
  ms run_wine <<<"$op" >>"$work/test500-wine"
  grep -q '"ok":true' "$work/out" || { echo "Wine run failed: $(cat "$work/out")" >&2; exit 1; }
done
wine "$trust" remove "$work/extra-roots.pem"

printf '.exe size: %s bytes (%s)\n' "$(stat -c %s "$exe")" "$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')"
printf '%-28s %10s %10s %8s\n' "median of $rounds, ms" Linux Wine ratio
for what in start test test500; do
  l=$(median <"$work/$what-linux")
  w=$(median <"$work/$what-wine")
  case $what in
    start) label="start (empty input)" ;;
    test) label="test, ROOT as Wine fills it" ;;
    *) label="test, ROOT + 500 roots" ;;
  esac
  printf '%-28s %10s %10s %8s\n' "$label" "$l" "$w" "$(awk -v a="$w" -v b="$l" 'BEGIN {printf "%.2f", a / b}')"
done
