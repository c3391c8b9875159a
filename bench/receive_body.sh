#!/usr/bin/env bash
# Receiving a large body: the bridge's "test" run reading a body of 20 MiB less 1 KiB (just under
# what it accepts) from a local test server, plain and gzip-compressed (the bridge asks for gzip
# itself and inflates it), against `openssl s_client` with a software copy of the same client key
# reading the same bytes from the same server (it does not inflate: it gets the compressed bytes;
# so the gzip body is also fetched by curl --compressed with the same software key, which does).
# Runs alternate round after round. Prints each side's median wall time, the throughput of the
# body (its plain size over the median wall time, for both sides), their ratio, and the bridge's
# peak resident memory (/usr/bin/time -v) against 3 times the body plus 16 MiB. Then the same
# body, chunked, from a server that sends 262,000 tiny header lines ("X:") and as many tiny
# trailer lines after it, each section just under the 1 MiB header limit on the wire, and with
# 4,000 tiny header lines and the trailer lines: the bridge's peak memory and its answer for
# each (a header section that would take more memory than the limit is refused; trailers are
# checked and dropped). Last, a fiscal POST of a 20 MiB XML body answered with 20 MiB of Latin-1
# text (not UTF-8, so the Response carries body_base64 beside body): the bridge's peak memory
# against the same budget.
#
# Usage: bench/receive_body.sh [ROUNDS]      (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-10}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }

scripts/bootstrap
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target varlow-a3-bridge varlow_pkcs11_shim varlow-test-tls-server >/dev/null

bridge=$PWD/build/varlow-a3-bridge
shim=$PWD/build/tests/pkcs11-shim/libvarlow_pkcs11_shim.so
server_bin=$PWD/build/tests/tls-server/varlow-test-tls-server
plain_address=127.0.0.102
gzip_address=127.0.0.103
lines_address=127.0.0.105
trailers_address=127.0.0.106
latin1_address=127.0.0.107
tiny_lines=262000
held_lines=4000
pin=1234
token=varlow-receive
label=receive
body_bytes=$((20 * 1024 * 1024 - 1024))

work=$(mktemp -d)
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# --- Token, certificates, bodies ----------------------------------------------------------------
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" \
  >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label "$token" --pin "$pin" --so-pin 12345678 >/dev/null
ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/O=Varlow receive/CN=$2" \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
}
leaf() {
  openssl req -new -newkey rsa:2048 -nodes -subj "/O=Varlow receive/CN=$3" \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  printf '%b' "$4" >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" -CAcreateserial \
    -days 2 -extfile "$work/$1.ext" -out "$work/$1.cert.pem" 2>/dev/null
}
ca client-ca "Client CA"
ca server-ca "Server CA"
leaf_ext='basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature'
leaf client client-ca "Receive client" "$leaf_ext\nextendedKeyUsage=clientAuth\n"
server_ips=IP:$plain_address,IP:$gzip_address,IP:$lines_address,IP:$trailers_address
server_ips+=,IP:$latin1_address
leaf server server-ca "Receive server" \
  "$leaf_ext,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=$server_ips\n"
# The token holds the key and its certificate; s_client gets the same key from a file.
openssl pkcs8 -topk8 -nocrypt -in "$work/client.key" -out "$work/client.p8"
softhsm2-util --import "$work/client.p8" --token "$token" --label "$label" --id 01 --pin "$pin" \
  >/dev/null
openssl x509 -in "$work/client.cert.pem" -outform DER -out "$work/client.der"
pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label "$token" --login --pin "$pin" \
  --write-object "$work/client.der" --type cert --label "$label" --id 01 >/dev/null 2>&1
cat "$work/server.cert.pem" "$work/server-ca.pem" >"$work/server-chain.pem"

# Lines of plain ASCII text: only their line feeds are escaped in the Response line.
awk -v n="$body_bytes" 'BEGIN {
  line = "Nota fiscal de servico eletronica: protocolo de autorizacao e lote recebido com sucesso"
  while (n > 0) {
    s = sprintf("%08d %s\n", n, line)
    if (length(s) > n) s = substr(s, 1, n)
    printf "%s", s; n -= length(s)
  }
}' >"$work/body.txt"
[[ $(stat -c %s "$work/body.txt") == "$body_bytes" ]] || { echo "body size is wrong" >&2; exit 1; }
gzip -6 -c "$work/body.txt" >"$work/body.gz"
# The same lines in ISO-8859-1 with an accented word in each ("S\xE3o Paulo"), and a fiscal XML
# body of 20 MiB less 1 KiB, valid UTF-8, inside a POST Operation (attributes in single quotes,
# so the body needs no escaping inside the JSON string).
LC_ALL=C awk -v n="$body_bytes" 'BEGIN {
  line = "Nota fiscal de servico eletronica de S\343o Paulo: lote recebido com sucesso"
  while (n > 0) {
    s = sprintf("%08d %s\n", n, line)
    if (length(s) > n) s = substr(s, 1, n)
    printf "%s", s; n -= length(s)
  }
}' >"$work/body.latin1"
[[ $(stat -c %s "$work/body.latin1") == "$body_bytes" ]] || { echo "Latin-1 size is wrong" >&2; exit 1; }
awk -v n="$body_bytes" 'BEGIN {
  head = "<lote>"; tail = "</lote>"; n -= length(head) + length(tail)
  printf "%s", head
  while (n > 0) {
    s = sprintf("<nota n=\047%08d\047>Servico prestado</nota>", n)
    if (length(s) > n) s = sprintf("%" n "s", "")
    printf "%s", s; n -= length(s)
  }
  printf "%s", tail
}' >"$work/post.xml"
[[ $(stat -c %s "$work/post.xml") == "$body_bytes" ]] || { echo "XML size is wrong" >&2; exit 1; }
# Raw chunked answers (the server sends them as they are): the body in one chunk, after
# $tiny_lines tiny header lines or after $held_lines (about as many as the header limit holds once
# each line held is charged what holding it costs), and before $tiny_lines tiny trailer lines.
awk -v n="$tiny_lines" 'BEGIN { for (i = 0; i < n; i++) printf "X:\r\n" }' >"$work/tiny.lines"
for kind in lines trailers; do
  {
    printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n'
    if [[ $kind == lines ]]; then
      cat "$work/tiny.lines"
    else
      head -n "$held_lines" "$work/tiny.lines"
    fi
    printf '\r\n%x\r\n' "$body_bytes"
    cat "$work/body.txt"
    printf '\r\n0\r\n'
    cat "$work/tiny.lines"
    printf '\r\n'
  } >"$work/answer.$kind.http"
done

# --- Two servers: the plain body on one address, the compressed one on another ------------------
start_server() {  # start_server plain|gzip ARGS...
  local kind=$1 address; shift
  address=${kind}_address; address=${!address}
  "$server_bin" --listen "$address:443" --cert "$work/server-chain.pem" --key "$work/server.key" \
    --verify require --client-ca "$work/client-ca.pem" --max-version 1.2 --connections 0 \
    --status 200 --lifetime 3600 --ready-file "$work/ready.$kind" "$@" >"$work/server.$kind" 2>&1 &
  server_pids+=($!)
  for _ in $(seq 100); do [[ -e $work/ready.$kind ]] && return 0; sleep 0.05; done
  echo "the test server on $kind did not start" >&2; cat "$work/server.$kind" >&2; exit 1
}
start_server plain --body "$work/body.txt"
start_server gzip --header "Content-Encoding: gzip" --body "$work/body.gz"
start_raw_server() {  # start_raw_server KIND: the raw answer answer.KIND.http on KIND's address
  local kind=$1 address
  address=${kind}_address; address=${!address}
  "$server_bin" --listen "$address:443" --cert "$work/server-chain.pem" --key "$work/server.key" \
    --verify require --client-ca "$work/client-ca.pem" --max-version 1.2 --connections 0 \
    --lifetime 3600 --ready-file "$work/ready.$kind" --response "$work/answer.$kind.http" \
    >"$work/server.$kind" 2>&1 &
  server_pids+=($!)
  for _ in $(seq 100); do [[ -e $work/ready.$kind ]] && return 0; sleep 0.05; done
  echo "the test server on $kind did not start" >&2; cat "$work/server.$kind" >&2; exit 1
}
start_raw_server lines
start_raw_server trailers
start_server latin1 --header "Content-Type: text/plain; charset=ISO-8859-1" --body "$work/body.latin1"

printf 'hide_uninitialized_slots\n' >"$work/shim.conf"
for kind in plain gzip lines trailers; do
  address=${kind}_address; address=${!address}
  printf '{"mode":"test","url":"https://%s/","pin":"%s"}' "$address" "$pin" >"$work/operation.$kind.json"
  printf 'GET / HTTP/1.1\r\nHost: %s\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n' \
    "$address" >"$work/request.$kind"
done

{
  printf '{"mode":"fiscal","method":"POST","url":"https://%s/","pin":"%s",' "$latin1_address" "$pin"
  printf '"content_type":"application/xml","body":"'
  cat "$work/post.xml"
  printf '"}'
} >"$work/operation.latin1.json"

run_bridge() {  # run_bridge KIND: one run under /usr/bin/time -v
  VARLOW_SHIM_CONFIG=$work/shim.conf VARLOW_A3_PKCS11_LIB=$shim SSL_CERT_FILE=$work/server-ca.pem \
    SSL_CERT_DIR=$work/no-certificates /usr/bin/time -v -o "$work/time.txt" "$bridge" \
    <"$work/operation.$1.json" >"$work/bridge.out"
}
check_bridge() {  # the whole body came back, in one successful Response line
  [[ $(head -c 40 "$work/bridge.out") == '{"ok":true,"status_code":200,"body":"'* ]] &&
    (( $(stat -c %s "$work/bridge.out") > body_bytes ))
}
run_sclient() {  # run_sclient KIND
  local address=${1}_address
  openssl s_client -connect "${!address}:443" -cert "$work/client.cert.pem" -key "$work/client.key" \
    -CAfile "$work/server-ca.pem" -verify_return_error -quiet <"$work/request.$1" \
    >"$work/sclient.out" 2>/dev/null
}
run_curl() {  # run_curl KIND: curl asking for gzip and inflating it, as the bridge does
  local address=${1}_address
  curl -sS --compressed --cert "$work/client.cert.pem" --key "$work/client.key" \
    --cacert "$work/server-ca.pem" -o "$work/curl.out" "https://${!address}/"
}
check_sclient() { (( $(stat -c %s "$work/sclient.out") > $(stat -c %s "$work/body.${2}") )); }

time_one() {  # time_one TOOL KIND: appends wall µs to $work/TOOL.KIND.us (and peak KiB for the bridge)
  local start end rc=0 kind=txt
  [[ $2 == gzip ]] && kind=gz
  rm -f "$work/bridge.out" "$work/sclient.out" "$work/curl.out"
  start=${EPOCHREALTIME/./}
  case $1 in
    bridge) run_bridge "$2" || rc=$? ;;
    curl) run_curl "$2" || rc=$? ;;
    *) run_sclient "$2" || rc=$? ;;
  esac
  end=${EPOCHREALTIME/./}
  if [[ $1 == bridge ]]; then
    ((rc == 0)) && check_bridge ||
      { echo "bridge run failed: $(head -c 300 "$work/bridge.out")" >&2; exit 1; }
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt" >>"$work/bridge.$2.kib"
  elif [[ $1 == curl ]]; then
    ((rc == 0)) && cmp -s "$work/curl.out" "$work/body.txt" ||
      { echo "curl run failed (exit $rc)" >&2; exit 1; }
  else
    ((rc == 0)) && check_sclient "$2" "$kind" ||
      { echo "s_client run failed (exit $rc)" >&2; exit 1; }
  fi
  echo $((end - start)) >>"$work/$1.$2.us"
}

median() {
  sort -n "$1" | awk '{ v[NR] = $1 } END {
    print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "Body: $body_bytes bytes of text ($(stat -c %s "$work/body.gz") bytes gzip-compressed)"
for kind in plain gzip; do time_one bridge $kind; time_one sclient $kind; done  # warm-up
time_one curl gzip
rm -f "$work"/*.us "$work"/*.kib
for ((i = 0; i < rounds; i++)); do
  for kind in plain gzip; do
    if ((i % 2 == 0)); then time_one bridge $kind; time_one sclient $kind
    else time_one sclient $kind; time_one bridge $kind; fi
  done
  time_one curl gzip
done

budget_kib=$(((3 * body_bytes + 16 * 1024 * 1024) / 1024))
echo "Machine: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg); $rounds runs each"
printf '  %-6s %14s %14s %12s %12s %8s %16s\n' body "bridge ms" "s_client ms" "bridge MiB/s" \
  "s_client MiB/s" ratio "bridge peak KiB"
for kind in plain gzip; do
  b=$(median "$work/bridge.$kind.us"); s=$(median "$work/sclient.$kind.us")
  peak=$(sort -n "$work/bridge.$kind.kib" | tail -1)
  awk -v name="$kind" -v b="$b" -v s="$s" \
    -v n="$body_bytes" -v peak="$peak" 'BEGIN {
    mib = n / 1048576
    printf "  %-6s %14.1f %14.1f %12.1f %14.1f %8.2f %16d\n", name, b / 1000, s / 1000,
      mib / (b / 1e6), mib / (s / 1e6), s / b, peak }'
done
c=$(median "$work/curl.gzip.us"); b=$(median "$work/bridge.gzip.us")
awk -v b="$b" -v c="$c" -v n="$body_bytes" 'BEGIN { mib = n / 1048576
  printf "  gzip, curl --compressed (inflating): %.1f ms, %.1f MiB/s; bridge/curl throughput %.2f\n",
    c / 1000, mib / (c / 1e6), c / b }'
echo "  (ratio: bridge throughput / s_client throughput; peak: the highest of the bridge's runs," \
  "budget 3 x body + 16 MiB = $budget_kib KiB)"

# --- Tiny header and trailer lines around the body ------------------------------------------------
echo "Chunked body with $tiny_lines tiny lines (peak of $rounds runs each):"
printf '  %-9s %16s  %s\n' answer "bridge peak KiB" "bridge's Response (first 120 bytes)"
for kind in lines trailers; do
  rm -f "$work/bridge.$kind.kib"
  for ((i = 0; i < rounds; i++)); do
    rc=0
    run_bridge "$kind" || rc=$?
    ((rc == 0)) || { echo "bridge run failed (exit $rc)" >&2; exit 1; }
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt" \
      >>"$work/bridge.$kind.kib"
  done
  peak=$(sort -n "$work/bridge.$kind.kib" | tail -1)
  answer=$(head -c 120 "$work/bridge.out")
  [[ $answer == '{"ok":true,'* ]] && answer="ok, $(stat -c %s "$work/bridge.out") bytes"
  printf '  %-9s %16d  %s\n' "$kind" "$peak" "$answer"
done
echo "  (lines: $tiny_lines header lines and as many trailer lines; trailers: $held_lines header" \
  "lines and the $tiny_lines trailer lines; budget $budget_kib KiB)"

# --- A fiscal POST answered with a body that is not UTF-8 ----------------------------------------
echo "Fiscal POST of $body_bytes bytes of XML answered with $body_bytes bytes of Latin-1" \
  "(peak of $rounds runs):"
rm -f "$work/bridge.latin1.kib"
for ((i = 0; i < rounds; i++)); do
  rc=0
  run_bridge latin1 || rc=$?
  ((rc == 0)) || { echo "bridge run failed (exit $rc)" >&2; exit 1; }
  [[ $(head -c 40 "$work/bridge.out") == '{"ok":true,"status_code":200,'* ]] &&
    grep -q '"body_base64":"' "$work/bridge.out" ||
    { echo "bridge run failed: $(head -c 300 "$work/bridge.out")" >&2; exit 1; }
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt" >>"$work/bridge.latin1.kib"
done
printf '  each run KiB: %s; peak %d KiB; budget %d KiB\n' \
  "$(sort -n "$work/bridge.latin1.kib" | paste -sd ' ')" \
  "$(sort -n "$work/bridge.latin1.kib" | tail -1)" "$budget_kib"
