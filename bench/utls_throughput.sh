#!/usr/bin/env bash
# Bulk download through a trojan outbound over our own TLS client against
# the same through the OpenSSL layer, in the same run.
#
# Serves a 1 GiB file with nginx behind a trojan server (Debian's trojan)
# and downloads it with curl (SOCKS5) through two cores
# (ostrel_corerun, "mixed" inbound to a trojan outbound): one whose "tls"
# has a "utls" fingerprint (our client makes the handshake and the
# records), one with plain "tls" (OpenSSL). Prints MB/s and the core's CPU
# seconds per GiB, the ratios ours/OpenSSL, and checks the targets: at
# least 0.95x the throughput and at most 1.1x the CPU seconds per GiB.
#
#   bench/utls_throughput.sh [path/to/ostrel_corerun]
#
# Default binary: build/release/internal/proxycore/corerun/ostrel_corerun
# (scripts/bench.sh builds it). SIZE_MIB shrinks the file, ROUNDS sets the
# rounds (median reported), FINGERPRINT the "utls" fingerprint ("chrome").
# Needs curl, nginx, openssl, trojan and python3; without trojan it is
# skipped.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
corerun="${1:-$root/build/release/internal/proxycore/corerun/ostrel_corerun}"
[[ -x "$corerun" ]] || { echo "no ostrel_corerun at $corerun" >&2; exit 1; }
command -v trojan >/dev/null || { echo "skipping the trojan TLS-layer benchmark: trojan is not installed" >&2; exit 0; }
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-3}"
fingerprint="${FINGERPRINT:-chrome}"
size_bytes=$((size_mib * 1024 * 1024))

scratch_folder

serve_bench_file "$size_mib"

pw="bench-trojan"
start_trojan_server "$pw"

declare -A core_pid core_port
core_for() {  # name tls-json
  local port file="$work/core-$1.json"
  port="$(free_port)"
  cat >"$file" <<EOF
{"log": {"level": "error"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $port}],
 "outbounds": [{"type": "trojan", "tag": "proxy", "server": "127.0.0.1", "server_port": $trojan_port,
                "password": "$pw", "tls": $2},
               {"type": "direct", "tag": "DIRECT"}],
 "route": {"rules": [], "final": "proxy"}}
EOF
  "$corerun" -check "$file" || { echo "$1: our core refuses $file" >&2; exit 1; }
  start "core-$1" "$corerun" "$file"
  core_pid[$1]=$started
  core_port[$1]=$port
  wait_port "$port"
}
tls="\"enabled\": true, \"server_name\": \"proxy.test\", \"certificate_path\": \"$work/cert.pem\""
core_for ours "{$tls, \"utls\": {\"enabled\": true, \"fingerprint\": \"$fingerprint\"}}"
core_for openssl "{$tls}"

# One download through core $1; a sample line in $work/samples/$1.
measure() {  # name
  download_sample "$1" "${core_pid[$1]}" "$url" --socks5-hostname "127.0.0.1:${core_port[$1]}"
}

# A first download through each warms nginx and the connections up; it is
# not counted. The rounds alternate so that both see the same load.
curl -s -o /dev/null "$url"
for _ in $(seq 1 "$rounds"); do
  measure ours
  measure openssl
done

declare -A speed cpu failed
for who in ours openssl; do
  failed[$who]="$(grep -c '^fail' "$work/samples/$who" || true)"
  read -r "speed[$who]" "cpu[$who]" <<<"$(median_sample "$who")" || true
done

printf '\ntrojan over TLS, download %d MiB over SOCKS5, median of %d rounds; core CPU in seconds per GiB\n\n' \
  "$size_mib" "$rounds"
printf '%-34s %9s %12s\n' "TLS layer" "MB/s" "core CPU"
printf '%-34s %9s %12s\n' "ours (utls \"$fingerprint\")" "${speed[ours]:-failed}" "${cpu[ours]:--}"
printf '%-34s %9s %12s\n' "OpenSSL" "${speed[openssl]:-failed}" "${cpu[openssl]:--}"
status=0
for who in ours openssl; do
  if [[ "${failed[$who]}" != 0 || -z "${speed[$who]:-}" ]]; then
    echo "FAIL $who: ${failed[$who]} of $rounds downloads failed: $(grep -m1 '^fail' "$work/samples/$who" || true)"
    echo "$(tail -5 "$work/core-$who.log")"
    status=1
  fi
done
((status == 0)) || exit 1
echo
awk -v so="${speed[ours]}" -v sp="${speed[openssl]}" -v co="${cpu[ours]}" -v cp="${cpu[openssl]}" 'BEGIN{
  r = (sp > 0 ? so / sp : 0)
  c = (cp > 0 ? co / cp : 0)
  printf "throughput ours/OpenSSL %.2fx, CPU per GiB ours/OpenSSL %.2fx\n", r, c
  bad = 0
  if (r >= 0.95) printf "PASS trojan utls throughput: %.2fx >= 0.95x\n", r; else { printf "FAIL trojan utls throughput: %.2fx < 0.95x\n", r; bad = 1 }
  if (c <= 1.1) printf "PASS trojan utls CPU per GiB: %.2fx <= 1.1x\n", c; else { printf "FAIL trojan utls CPU per GiB: %.2fx > 1.1x\n", c; bad = 1 }
  exit bad
}' || status=1
exit "$status"
