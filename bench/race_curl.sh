#!/usr/bin/env bash
# Races the bridge against the usual tool for the same job, curl with OpenSSL's PKCS#11 engine,
# and against the floor of the job: bench/race_floor.c, a plain C program that does only what
# cannot be left out (load the module through the same test module, log in, find the certificate
# and the key, one proof signature, one mutual-TLS 1.2 GET signed on the token). All make one
# mutual-TLS GET to a local test server with an RSA key held on a SoftHSM2 token, each as a whole
# process (module load, login, signatures, handshake, request), in turned order round after
# round.
#
# The rows:
#   bridge, floor, curl      the GET, trusting the one server CA (the lab's set-up);
#   curl-groups              curl given the bridge's groups (--curves X25519:P-256): as it is,
#                            curl takes the system OpenSSL configuration's groups, P-384 first on
#                            Debian, where the bridge makes an X25519 exchange;
#   floor-contract           the floor plus the token calls the bridge's contract makes beyond it
#                            (every mechanism's information, two-pass attribute reads, CKA_UNIQUE_ID
#                            probes, the key found again before each signature): the bridge's
#                            distance from it is what its own code costs;
#   *-sys                    the same GETs trusting a store shaped like the system's, as users run
#                            them: the system's roots plus the server CA, as a bundle file and as a
#                            hashed directory, given to the bridge through SSL_CERT_FILE and
#                            SSL_CERT_DIR and to curl through --cacert and --capath; floor-sys
#                            trusts the hashed directory alone (OpenSSL reads it only for the
#                            subject a chain asks for), the cheapest way to trust that store, where
#                            the bridge also indexes the bundle file;
#   post                     the bridge sending a fiscal POST of a 1 MiB SOAP document (its GET
#                            preflight first: two handshakes), set against curl's single GET;
#   bridge-trace             the one-CA bridge GET writing its trace (VARLOW_A3_TRACE) to a file,
#                            set against the same run without it.
# The ratios are medians of per-round ratios: each round runs every row once, so a slow moment of
# the machine weighs on both sides of a ratio alike.
# Prints the wall time of each tool, where the bridge's time goes (perf) and how many token calls
# each tool makes for one request.
#
# Usage: bench/race_curl.sh [ROUNDS]      (default 30)
#   PERF_RUNS=N     bridge runs in the profiled batch (default 20; 0 skips perf)
#   PERF_KEEP=FILE  keeps the batch's perf.data there for a closer look (perf report -i FILE)
#   CPU_ROUNDS=N    interleaved rounds of the CPU race, 5 runs per row each (default 10)
#   RACE_BRIDGE=BIN races another build of the bridge (an earlier one, to compare)
#   RACE_BEFORE=BIN adds the rows before and before-sys: that build of the bridge in the same
#                   rounds, so that a change is measured against the build it replaces
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-30}
perf_runs=${PERF_RUNS:-20}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }
[[ $perf_runs =~ ^[0-9]+$ ]] || { echo "PERF_RUNS must be a number" >&2; exit 2; }

scripts/bootstrap
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target varlow-a3-bridge varlow_pkcs11_shim varlow-test-tls-server >/dev/null

bridge=${RACE_BRIDGE:-$PWD/build/varlow-a3-bridge}
cpu_rounds=${CPU_ROUNDS:-10}
shim=$PWD/build/tests/pkcs11-shim/libvarlow_pkcs11_shim.so
server_bin=$PWD/build/tests/tls-server/varlow-test-tls-server
softhsm=/usr/lib/softhsm/libsofthsm2.so
address=127.0.0.100
url=https://$address/
pin=1234
token=varlow-race
label=race
body='varlow race ok'

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- The token and the certificates -------------------------------------------------------------
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" \
  >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label "$token" --pin "$pin" --so-pin 12345678 >/dev/null

ca() {  # ca NAME CN: a self-signed CA certificate and its key
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/O=Varlow race/CN=$2" \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
}
leaf() {  # leaf NAME CA CN EXTENSIONS: a 2048-bit RSA key and its certificate from CA
  openssl req -new -newkey rsa:2048 -nodes -subj "/O=Varlow race/CN=$3" \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  printf '%b' "$4" >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" -CAcreateserial \
    -days 2 -extfile "$work/$1.ext" -out "$work/$1.cert.pem" 2>/dev/null
}
ca client-ca "Client CA"
ca server-ca "Server CA"
leaf_ext='basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature'
leaf client client-ca "Race client" "$leaf_ext\nextendedKeyUsage=clientAuth\n"
leaf server server-ca "$address" \
  "$leaf_ext,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:$address\n"

# The key and its certificate under one CKA_ID, and the client CA beside them. The bridge finds
# the leaf's issuer on the token but sends the leaf alone (the server's CA list holds its issuer);
# curl sends what its file holds, the leaf and the CA; the floor sends the leaf.
openssl pkcs8 -topk8 -nocrypt -in "$work/client.key" -out "$work/client.p8"
softhsm2-util --import "$work/client.p8" --token "$token" --label "$label" --id 01 --pin "$pin" \
  >/dev/null
write_cert() {  # write_cert PEM LABEL [ID]
  openssl x509 -in "$1" -outform DER -out "$work/object.der"
  pkcs11-tool --module "$softhsm" --token-label "$token" --login --pin "$pin" \
    --write-object "$work/object.der" --type cert --label "$2" ${3:+--id "$3"} >/dev/null 2>&1
}
write_cert "$work/client.cert.pem" "$label" 01
write_cert "$work/client-ca.pem" "client ca"
rm -f "$work/client.key" "$work/client.p8"
cat "$work/client.cert.pem" "$work/client-ca.pem" >"$work/client.pem"
thumbprint=$(openssl x509 -in "$work/client.cert.pem" -noout -fingerprint -sha1 |
  sed -E 's/^.*=//; s/://g' | tr 'A-F' 'a-f')
floor=$work/race_floor
cc -O2 -I/usr/include/p11-kit-1 bench/race_floor.c -o "$floor" -lssl -lcrypto -ldl
cat "$work/server.cert.pem" "$work/server-ca.pem" >"$work/server-chain.pem"

# A trust store shaped like the system's: its roots and the server CA, as one bundle and as a
# hashed directory of one file per certificate.
system_bundle=$(openssl version -d | sed -E 's/^OPENSSLDIR: "(.*)"$/\1/')/cert.pem
cat "$system_bundle" "$work/server-ca.pem" >"$work/system-bundle.pem"
mkdir -p "$work/system-dir"
awk -v dir="$work/system-dir" '/-----BEGIN CERTIFICATE-----/ { n++ }
  n { print > (dir "/root-" n ".pem") } /-----END CERTIFICATE-----/ { close(dir "/root-" n ".pem") }' \
  "$work/system-bundle.pem"
openssl rehash "$work/system-dir" 2>/dev/null
system_roots=$(grep -c 'BEGIN CERTIFICATE' "$work/system-bundle.pem")

# --- The server ---------------------------------------------------------------------------------
# TLS 1.2 at most: the bridge speaks nothing newer, and curl would otherwise run a TLS 1.3
# handshake, which is not the same race.
printf '%s' "$body" >"$work/body.txt"
"$server_bin" --listen "$address:443" --cert "$work/server-chain.pem" --key "$work/server.key" \
  --verify require --client-ca "$work/client-ca.pem" --max-version 1.2 --connections 0 \
  --status 200 --body "$work/body.txt" --lifetime 3600 --ready-file "$work/ready" \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [[ -e $work/ready ]] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out" >&2; exit 1; }
  sleep 0.05
done
[[ -e $work/ready ]] ||
  { echo "the test server did not start" >&2; cat "$work/server.out" >&2; exit 1; }

# --- The two contenders -------------------------------------------------------------------------
# The fiscal POST: a well-formed SOAP document of exactly 1 MiB with some non-ASCII text, attribute
# values in single quotes so that the JSON string needs no escapes.
post_bytes=1048576
awk -v target=$post_bytes 'BEGIN {
  head = "<?xml version=\x271.0\x27 encoding=\x27UTF-8\x27?><soap12:Envelope xmlns:soap12=\x27http://www.w3.org/2003/05/soap-envelope\x27><soap12:Body><nfeDadosMsg>"
  tail = "</nfeDadosMsg></soap12:Body></soap12:Envelope>"
  printf "%s", head; size = length(head) + length(tail)
  for (i = 1; ; i++) {
    item = sprintf("<det nItem=\x27%d\x27><xProd>Parafuso sextavado a\303\247o inox M8 &amp; porca</xProd><qCom>%d.0000</qCom></det>", i, i % 97)
    if (size + length(item) > target) break
    printf "%s", item; size += length(item)
  }
  while (size < target) { printf " "; size++ }  # whitespace between elements pads it to size
  printf "%s", tail
}' >"$work/post.xml"
LC_ALL=C awk 'BEGIN { n = 0 } { n += length($0) } END { exit n != '"$post_bytes"' }' "$work/post.xml" ||
  { echo "the POST body is not $post_bytes bytes" >&2; exit 1; }
{ printf '{"mode":"fiscal","method":"POST","url":"%s","pin":"%s","content_type":"text/xml","body":"' \
    "$url" "$pin"; cat "$work/post.xml"; printf '"}'; } >"$work/post.json"

# The bridge reaches SoftHSM2 through the test module, which only hides the empty spare slot
# (no log, no faults), and trusts the server CA the way it trusts a system store.
printf 'hide_uninitialized_slots\n' >"$work/shim.conf"
operation='{"mode":"test","url":"'"$url"'","pin":"'"$pin"'"}'
printf '%s' "$operation" >"$work/operation.json"
trust() {  # trust TOOL: the trust locations of the tool's row, in trust_file and trust_dir
  case $1 in
    *-sys) trust_file=$work/system-bundle.pem trust_dir=$work/system-dir ;;
    *) trust_file=$work/server-ca.pem trust_dir="" ;;
  esac
}
trust bridge
run_bridge() {  # run_bridge SHIM_CONFIG [OPERATION [OUT]]: one bridge run, its Response line in OUT
  VARLOW_SHIM_CONFIG=$1 VARLOW_A3_PKCS11_LIB=$shim SSL_CERT_FILE=$trust_file \
    SSL_CERT_DIR=${trust_dir:-$work/no-certificates} "${run_binary:-$bridge}" <"${2:-$work/operation.json}" \
    >"${3:-$work/bridge.out}"
}
check_bridge() {  # check_bridge [OUT]
  local out=${1:-$work/bridge.out}
  grep -q '"ok":true' "$out" && grep -q '"status_code":200' "$out" &&
    grep -qF "\"body\":\"$body\"" "$out"
}

# curl through the engine straight to SoftHSM2: the engine picks the token by the label in the
# URI, so the spare empty slot is no obstacle for it.
key_uri="pkcs11:token=$token;object=$label;type=private?pin-value=$pin"
run_curl() {  # run_curl MODULE: one curl run, the body in $work/curl.out
  PKCS11_MODULE_PATH=$1 curl -sS --engine pkcs11 --key-type ENG --key "$key_uri" \
    --cert "$work/client.pem" --cacert "$trust_file" ${trust_dir:+--capath "$trust_dir"} \
    -o "$work/curl.out" "$url"
}
run_curl_groups() {  # run_curl_groups MODULE: curl with the bridge's key-exchange groups
  PKCS11_MODULE_PATH=$1 curl -sS --engine pkcs11 --key-type ENG --key "$key_uri" \
    --cert "$work/client.pem" --cacert "$trust_file" ${trust_dir:+--capath "$trust_dir"} \
    --curves X25519:P-256 -o "$work/curl.out" "$url"
}
check_curl() { [[ $(<"$work/curl.out") == "$body" ]]; }

# The floor through the same test module as the bridge; "floor-sys" with the directory alone.
run_floor() {  # run_floor TOOL: one floor run, the body in $work/floor.out
  local file=$trust_file dir=-
  [[ $1 == *-sys ]] && file=- dir=$trust_dir
  [[ $1 == floor-contract ]] && export CONTRACT=1
  VARLOW_SHIM_CONFIG=$work/shim.conf "$floor" "$shim" "$pin" "$thumbprint" "$file" "$dir" \
    "$address" 443 >"$work/floor.out"
  unset CONTRACT
}
check_floor() { [[ $(<"$work/floor.out") == "$body" ]]; }

time_one() {  # time_one TOOL: runs it once, checks it, appends its wall time (µs) to $work/TOOL.us
  # EPOCHREALTIME is read by bash itself, with no fork inside the measured interval.
  local start end rc=0
  rm -f "$work/$1.out" "$work/bridge.out" "$work/curl.out" "$work/floor.out"  # no stale answer
  trust "$1"
  if [[ $1 == bridge-trace ]]; then
    rm -f "$work/trace.log"
    export VARLOW_A3_TRACE=$work/trace.log
    start=${EPOCHREALTIME/./}; run_bridge "$work/shim.conf" || rc=$?; end=${EPOCHREALTIME/./}
    unset VARLOW_A3_TRACE
    ((rc == 0)) && check_bridge && [[ -s $work/trace.log ]] ||
      { echo "$1 run failed (exit $rc): $(cat "$work/bridge.out" 2>/dev/null)" >&2; exit 1; }
  elif [[ $1 == bridge* || $1 == before* ]]; then
    [[ $1 == before* ]] && run_binary=$RACE_BEFORE
    start=${EPOCHREALTIME/./}; run_bridge "$work/shim.conf" || rc=$?; end=${EPOCHREALTIME/./}
    run_binary=""
    ((rc == 0)) && check_bridge ||
      { echo "$1 run failed (exit $rc): $(cat "$work/bridge.out" 2>/dev/null)" >&2; exit 1; }
  elif [[ $1 == post ]]; then
    start=${EPOCHREALTIME/./}
    run_bridge "$work/shim.conf" "$work/post.json" "$work/post.out" || rc=$?
    end=${EPOCHREALTIME/./}
    ((rc == 0)) && check_bridge "$work/post.out" ||
      { echo "post run failed (exit $rc): $(cat "$work/post.out" 2>/dev/null)" >&2; exit 1; }
  elif [[ $1 == floor* ]]; then
    start=${EPOCHREALTIME/./}; run_floor "$1" || rc=$?; end=${EPOCHREALTIME/./}
    ((rc == 0)) && check_floor ||
      { echo "$1 run failed (exit $rc): $(cat "$work/floor.out" 2>/dev/null)" >&2; exit 1; }
  elif [[ $1 == curl-groups* ]]; then
    start=${EPOCHREALTIME/./}; run_curl_groups "$softhsm" || rc=$?; end=${EPOCHREALTIME/./}
    ((rc == 0)) && check_curl ||
      { echo "$1 run failed (exit $rc): $(cat "$work/curl.out" 2>/dev/null)" >&2; exit 1; }
  else
    start=${EPOCHREALTIME/./}; run_curl "$softhsm" || rc=$?; end=${EPOCHREALTIME/./}
    ((rc == 0)) && check_curl ||
      { echo "$1 run failed (exit $rc): $(cat "$work/curl.out" 2>/dev/null)" >&2; exit 1; }
  fi
  trust bridge
  echo $((end - start)) >>"$work/$1.us"
}

# One warm-up run each (page cache, first key load), then the race, the order turned every round.
tools=(bridge floor floor-contract curl curl-groups bridge-sys floor-sys curl-sys curl-groups-sys
  post bridge-trace)
[[ -n ${RACE_BEFORE:-} ]] && tools+=(before before-sys)
for tool in "${tools[@]}"; do time_one "$tool"; rm -f "$work/$tool.us"; done
echo "Racing: $rounds rounds of ${tools[*]}, each round in turned order" \
  "(the -sys rows trust $system_roots roots)"
for ((i = 0; i < rounds; i++)); do
  for ((j = 0; j < ${#tools[@]}; j++)); do time_one "${tools[(i + j) % ${#tools[@]}]}"; done
done

stats() {  # stats FILE: "median p90 min" in ms (nearest rank)
  sort -n "$1" | awk '{v[NR] = $1} END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    r = int(0.9 * NR); if (r < 0.9 * NR) r++
    printf "%.1f %.1f %.1f\n", m / 1000, v[r] / 1000, v[1] / 1000 }'
}
echo
echo "Machine: nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Wall time per request, whole process, $rounds runs each (ms):"
printf '  %-12s %8s %8s %8s\n' tool median p90 min
declare -A median
for tool in "${tools[@]}"; do
  read -r med p90 min < <(stats "$work/$tool.us")
  median[$tool]=$med
  printf '  %-12s %8s %8s %8s\n' "$tool" "$med" "$p90" "$min"
done
round_ratio() {  # round_ratio A B: the median over the rounds of A's time / B's in that round
  paste "$work/$1.us" "$work/$2.us" | awk '{ print $1 / $2 }' | sort -g | awk '{ v[NR] = $1 } END {
    printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo "  median per-round wall ratio bridge/floor: one CA $(round_ratio bridge floor)," \
  "system-shaped store $(round_ratio bridge-sys floor-sys);" \
  "bridge/floor-contract $(round_ratio bridge floor-contract)"
if [[ -n ${RACE_BEFORE:-} ]]; then
  echo "  median per-round wall ratio before/floor: one CA $(round_ratio before floor)," \
    "system-shaped store $(round_ratio before-sys floor-sys);" \
    "bridge/before: $(round_ratio bridge before), $(round_ratio bridge-sys before-sys)"
fi
echo "  median per-round wall ratio bridge/curl: one CA $(round_ratio bridge curl)," \
  "system-shaped store $(round_ratio bridge-sys curl-sys); with the bridge's groups:" \
  "$(round_ratio bridge curl-groups), $(round_ratio bridge-sys curl-groups-sys)"
awk -v b="${median[bridge]}" -v c="${median[curl]}" -v bs="${median[bridge-sys]}" \
  -v cs="${median[curl-sys]}" -v p="${median[post]}" -v bt="${median[bridge-trace]}" 'BEGIN {
  printf "  median ratio bridge/curl, one CA: %.2f\n", b / c
  printf "  median ratio bridge with its trace written/without: %.2f\n", bt / b
  printf "  median ratio bridge/curl, system-shaped store: %.2f\n", bs / cs
  printf "  median ratio post (1 MiB fiscal POST, two handshakes)/curl GET: %.2f\n", p / c }'

# CPU time (user + system) of each tool's process for one request, in interleaved rounds of a
# batch of 5 runs per row: what is not CPU in the wall time is waiting, mostly for the server's
# side of the handshake.
cpu_batch() {  # cpu_batch TOOL: appends the mean user+sys µs of its children over 5 runs
  local line
  trust "$1"
  line=$(
    for ((i = 0; i < 5; i++)); do
      case $1 in
        bridge-trace) VARLOW_A3_TRACE=$work/trace.log run_bridge "$work/shim.conf" ;;
        bridge*) run_bridge "$work/shim.conf" ;;
        before*) run_binary=$RACE_BEFORE run_bridge "$work/shim.conf" ;;
        post) run_bridge "$work/shim.conf" "$work/post.json" "$work/post.out" ;;
        floor*) run_floor "$1" ;;
        curl-groups*) run_curl_groups "$softhsm" ;;
        *) run_curl "$softhsm" ;;
      esac
    done
    times  # in this subshell itself (not in a pipeline, which would be another subshell)
  )
  line=$(sed -n 2p <<<"$line")
  # "0m0.123s 0m0.045s": the children's user and system time
  awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
         printf "%d\n", t * 1e6 / 5 }' <<<"$line" >>"$work/$1.cpu"
}
for ((i = 0; i < cpu_rounds; i++)); do
  for ((j = 0; j < ${#tools[@]}; j++)); do cpu_batch "${tools[(i + j) % ${#tools[@]}]}"; done
done
trust bridge
echo "CPU time per request (user+sys), median of $cpu_rounds interleaved batches of 5 runs (ms):"
line=" "
for tool in "${tools[@]}"; do line+=" $tool $(sort -n "$work/$tool.cpu" |
  awk '{ v[NR] = $1 } END { printf "%.2f", ((NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) / 1000 }')"; done
echo "$line"
cpu_ratio() { paste "$work/$1.cpu" "$work/$2.cpu" | awk '{ print $1 / $2 }' | sort -g |
  awk '{ v[NR] = $1 } END { printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "  median per-round CPU ratio bridge/floor: one CA $(cpu_ratio bridge floor)," \
  "system-shaped store $(cpu_ratio bridge-sys floor-sys);" \
  "bridge/floor-contract $(cpu_ratio bridge floor-contract)"
if [[ -n ${RACE_BEFORE:-} ]]; then
  echo "  median per-round CPU ratio before/floor: one CA $(cpu_ratio before floor)," \
    "system-shaped store $(cpu_ratio before-sys floor-sys);" \
    "bridge/before: $(cpu_ratio bridge before), $(cpu_ratio bridge-sys before-sys)"
fi
echo "  median per-round CPU ratio bridge/curl: one CA $(cpu_ratio bridge curl)," \
  "system-shaped store $(cpu_ratio bridge-sys curl-sys); with the bridge's groups:" \
  "$(cpu_ratio bridge curl-groups), $(cpu_ratio bridge-sys curl-groups-sys)"

# --- Token calls for one request ----------------------------------------------------------------
# Both behind the test module with its call log on; curl's run also goes through it here, hiding
# the spare slot as for the bridge.
printf 'hide_uninitialized_slots\nlog %s/bridge.calls\n' "$work" >"$work/shim-log-bridge.conf"
printf 'hide_uninitialized_slots\nlog %s/curl.calls\n' "$work" >"$work/shim-log-curl.conf"
run_bridge "$work/shim-log-bridge.conf" && check_bridge ||
  { echo "the logged bridge run failed" >&2; exit 1; }
VARLOW_SHIM_CONFIG=$work/shim-log-curl.conf run_curl "$shim" && check_curl ||
  { echo "the logged curl run failed" >&2; exit 1; }
echo
echo "Token calls for one request:"
printf '  %-22s %6s %6s\n' function bridge curl
{ cut -d' ' -f1 "$work/bridge.calls"; cut -d' ' -f1 "$work/curl.calls"; } | sort -u |
  while read -r f; do
    printf '  %-22s %6d %6d\n' "$f" "$(grep -c "^$f " "$work/bridge.calls" || true)" \
      "$(grep -c "^$f " "$work/curl.calls" || true)"
  done
printf '  %-22s %6d %6d\n' total "$(wc -l <"$work/bridge.calls")" "$(wc -l <"$work/curl.calls")"

# --- Where the bridge's time goes ---------------------------------------------------------------
echo
if ((perf_runs == 0)); then
  echo "perf: skipped (PERF_RUNS=0)"
elif ! perf record -q -o "$work/probe.data" -- true >/dev/null 2>&1; then
  echo "perf: skipped, it cannot record here (no perf_event access: see" \
    "/proc/sys/kernel/perf_event_paranoid, or a container without it)"
else
  # The row users live in: the system-shaped trust store.
  echo "perf: $perf_runs bridge-sys runs under perf record -g"
  trust bridge-sys
  export -f run_bridge
  export work shim bridge trust_file trust_dir
  perf record -q -g -o "$work/perf.data" -- \
    bash -c 'for ((i = 0; i < '"$perf_runs"'; i++)); do run_bridge "$work/shim.conf"; done' \
    >/dev/null 2>"$work/perf.err" || { cat "$work/perf.err" >&2; exit 1; }
  comm=$(basename "$bridge" | cut -c1-15)  # the kernel keeps 15 characters of a command name
  report() { perf report -i "$work/perf.data" --no-children -g none --stdio "$@" 2>/dev/null |
    grep -v '^#' | grep -v '^$' |
    sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+$//' || true; }
  echo "Samples by process and shared object (self time):"
  report --sort comm,dso | head -15
  if [[ -n ${PERF_KEEP:-} ]]; then
    cp "$work/perf.data" "$PERF_KEEP" && echo "(kept as $PERF_KEEP)"
  fi
  echo
  echo "Top symbols of the bridge's process (self time):"
  report --comms "$comm" --sort dso,symbol | head -30
fi
