#!/usr/bin/env bash
# Peak resident memory of the whole bridge process for a fiscal Operation of about 25 MiB whose
# body is a SOAP document, against the budget of 2.5 times the input plus 16 MiB. The run is
# stopped at the module stage (no token), after reading, decoding and every check of the input.
# Usage: bench/peak_memory.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
bridge=${1:-build}/varlow-a3-bridge
[ -x "$bridge" ] || { echo "peak_memory: $bridge is not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk -v target=26214000 'BEGIN {
  head = "{\"mode\":\"fiscal\",\"method\":\"POST\",\"url\":\"https://nfe.example.gov.br/ws\",\"pin\":\"1234\",\"content_type\":\"application/soap+xml; charset=utf-8\",\"body\":\"<?xml version=\\\"1.0\\\" encoding=\\\"UTF-8\\\"?>\\n<soap12:Envelope xmlns:soap12=\\\"http://www.w3.org/2003/05/soap-envelope\\\"><soap12:Body><nfeDadosMsg xmlns=\\\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeAutorizacao4\\\"><enviNFe versao=\\\"4.00\\\">"
  tail = "</enviNFe></nfeDadosMsg></soap12:Body></soap12:Envelope>\"}"
  printf "%s", head
  size = length(head) + length(tail)
  for (i = 1; ; i++) {
    item = sprintf("<det nItem=\\\"%d\\\"><prod><cProd>%06d</cProd><xProd>Parafuso sextavado a\303\247o inox M8 &amp; porca</xProd><NCM>73181500</NCM><CFOP>5102</CFOP><qCom>%d.0000</qCom><vUnCom>%d.50</vUnCom></prod><imposto><ICMS><ICMS00><orig>0</orig><CST>00</CST><vBC>%d.00</vBC><pICMS>18.00</pICMS></ICMS00></ICMS></imposto></det>\\n", i, i % 1000000, i % 97, i % 89, i % 1013)
    if (size + length(item) > target) break
    printf "%s", item
    size += length(item)
  }
  printf "%s", tail
}' > "$work/operation.json"

input_bytes=$(stat -c %s "$work/operation.json")
VARLOW_A3_PKCS11_LIB=/nonexistent/varlow-peak-memory.so /usr/bin/time -v "$bridge" \
  < "$work/operation.json" > "$work/out.json" 2> "$work/time.txt"
peak_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
budget_kib=$(( (input_bytes * 5 / 2 + 16 * 1024 * 1024) / 1024 ))
echo "input: $input_bytes bytes; outcome: $(head -c 120 "$work/out.json")"
echo "peak RSS: $peak_kib KiB; budget (2.5 x input + 16 MiB): $budget_kib KiB"
awk -v p="$peak_kib" -v i="$input_bytes" 'BEGIN { printf "peak / input: %.2f\n", p * 1024 / i }'
[ "$peak_kib" -le "$budget_kib" ] && echo "within budget" || { echo "OVER BUDGET"; exit 1; }
