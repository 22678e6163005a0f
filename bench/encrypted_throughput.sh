#!/usr/bin/env bash
# Whole-process benchmark of the encrypted outbounds on loopback.
#
# Serves a 1 GiB file with nginx and downloads it with curl (SOCKS5) through
# each encrypted protocol twice, against the same real server: once through
# our core (ostrel_corerun, "mixed" inbound to the protocol's outbound) and
# once through the peer's own client:
#
#   shadowsocks aes-128-gcm / chacha20-ietf-poly1305   ss-server; peer ss-local
#   vmess aes-128-gcm over tcp                         v2ray; peer v2ray (socks in, vmess out)
#   trojan over TLS                                    trojan; peer trojan (client mode)
#
# Prints MB/s, ours/peer, the client's and the server's CPU seconds per GiB
# and how many cores the server kept busy, then checks the targets: at least
# 1.5x the peer client's throughput, or, where the server is the limit, at
# most half the peer client's CPU seconds per GiB. The server counts as the
# limit when, during our download, it spent more CPU per GiB than our client
# (the costliest stage of one connection sets its pace) or kept at least 0.9
# of a core busy.
#
#   bench/encrypted_throughput.sh [path/to/ostrel_corerun]
#
# Default binary: build/release/internal/proxycore/corerun/ostrel_corerun
# (scripts/bench.sh builds it). SIZE_MIB shrinks the file,
# ROUNDS sets the rounds (median reported). Needs curl, nginx, openssl and
# python3; a protocol whose server or client program is missing is skipped.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
corerun="${1:-$root/build/release/internal/proxycore/corerun/ostrel_corerun}"
[[ -x "$corerun" ]] || { echo "no ostrel_corerun at $corerun" >&2; exit 1; }
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-3}"
size_bytes=$((size_mib * 1024 * 1024))
server_bound_cores=0.9

scratch_folder

# --- the file, the web server and a certificate ---
serve_bench_file "$size_mib"

# --- the cases: a server, our core in front of it, the peer client ---
cases=()
declare -A server_pid server_name ours_pid ours_port peer_pid peer_port peer_name

core_for() {  # case outbound-json: starts a core whose only route is the outbound
  local port file
  port="$(free_port)"
  file="$work/core-${#cases[@]}.json"
  cat >"$file" <<EOF
{"log": {"level": "error"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $port}],
 "outbounds": [$2, {"type": "direct", "tag": "DIRECT"}],
 "route": {"rules": [], "final": "proxy"}}
EOF
  "$corerun" -check "$file" || { echo "$1: our core refuses $file" >&2; exit 1; }
  start "core-${#cases[@]}" "$corerun" "$file"
  ours_pid[$1]=$started
  ours_port[$1]=$port
  wait_port "$port"
}

shadowsocks_case() {  # method
  local name="ss $1" sport lport pw="bench-$1"
  sport="$(free_port)"
  start "ss-server-$1" ss-server -s 127.0.0.1 -p "$sport" -k "$pw" -m "$1"
  server_pid[$name]=$started
  server_name[$name]=ss-server
  wait_port "$sport"
  core_for "$name" "{\"type\": \"shadowsocks\", \"tag\": \"proxy\", \"server\": \"127.0.0.1\", \"server_port\": $sport,
   \"method\": \"$1\", \"password\": \"$pw\"}"
  lport="$(free_port)"
  start "ss-local-$1" ss-local -s 127.0.0.1 -p "$sport" -b 127.0.0.1 -l "$lport" -k "$pw" -m "$1"
  peer_pid[$name]=$started
  peer_port[$name]=$lport
  peer_name[$name]=ss-local
  wait_port "$lport"
  cases+=("$name")
}

vmess_case() {
  local name="vmess aes-128-gcm" sport lport id="7c3a9e21-4b6d-4f8e-a1c2-3d4e5f607182"
  sport="$(free_port)"
  cat >"$work/v2ray-server.json" <<EOF
{"log": {"loglevel": "error"},
 "inbounds": [{"listen": "127.0.0.1", "port": $sport, "protocol": "vmess",
               "settings": {"clients": [{"id": "$id", "alterId": 0}]},
               "streamSettings": {"network": "tcp"}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
  start v2ray-server v2ray -config "$work/v2ray-server.json"
  server_pid[$name]=$started
  server_name[$name]=v2ray
  wait_port "$sport"
  core_for "$name" "{\"type\": \"vmess\", \"tag\": \"proxy\", \"server\": \"127.0.0.1\", \"server_port\": $sport,
   \"uuid\": \"$id\", \"security\": \"aes-128-gcm\", \"alter_id\": 0}"
  lport="$(free_port)"
  cat >"$work/v2ray-client.json" <<EOF
{"log": {"loglevel": "error"},
 "inbounds": [{"listen": "127.0.0.1", "port": $lport, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "vmess",
                "settings": {"vnext": [{"address": "127.0.0.1", "port": $sport,
                                        "users": [{"id": "$id", "alterId": 0, "security": "aes-128-gcm"}]}]},
                "streamSettings": {"network": "tcp"}}]}
EOF
  start v2ray-client v2ray -config "$work/v2ray-client.json"
  peer_pid[$name]=$started
  peer_port[$name]=$lport
  peer_name[$name]="v2ray client"
  wait_port "$lport"
  cases+=("$name")
}

trojan_case() {
  local name="trojan tls" sport lport pw="bench-trojan"
  start_trojan_server "$pw"
  sport=$trojan_port
  server_pid[$name]=$trojan_pid
  server_name[$name]=trojan
  core_for "$name" "{\"type\": \"trojan\", \"tag\": \"proxy\", \"server\": \"127.0.0.1\", \"server_port\": $sport,
   \"password\": \"$pw\", \"tls\": {\"enabled\": true, \"server_name\": \"proxy.test\", \"certificate_path\": \"$work/cert.pem\"}}"
  lport="$(free_port)"
  cat >"$work/trojan-client.json" <<EOF
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $lport,
 "remote_addr": "127.0.0.1", "remote_port": $sport, "password": ["$pw"], "log_level": 2,
 "ssl": {"verify": true, "verify_hostname": true, "cert": "$work/cert.pem", "sni": "proxy.test"}}
EOF
  start trojan-client trojan -c "$work/trojan-client.json"
  peer_pid[$name]=$started
  peer_port[$name]=$lport
  peer_name[$name]="trojan client"
  wait_port "$lport"
  cases+=("$name")
}

missing() {  # program...: names the first one not on PATH
  local p
  for p in "$@"; do command -v "$p" >/dev/null || { echo "$p"; return 0; }; done
  return 1
}
skip() { echo "skipping $1: $2 is not installed" >&2; }

if m="$(missing ss-server ss-local)"; then skip shadowsocks "$m"; else
  shadowsocks_case aes-128-gcm
  shadowsocks_case chacha20-ietf-poly1305
fi
if m="$(missing v2ray)"; then skip vmess "$m"; else vmess_case; fi
if m="$(missing trojan)"; then skip trojan "$m"; else trojan_case; fi

# --- the downloads ---
hz="$(getconf CLK_TCK)"
mkdir -p "$work/samples"
sample_file() {  # sample-name
  local n="${1// /_}"
  echo "$work/samples/${n//\//_}"
}
# One download through a SOCKS5 port (none: direct); one sample line
# "MB/s client-CPU-s/GiB server-CPU-s/GiB server-cores", or "fail ...".
measure() {  # sample-name port client-pid server-pid
  local file out code got speed secs
  local cb=0 ca=0 sb=0 sa=0
  local proxy=()
  file="$(sample_file "$1")"
  [[ -n "$2" ]] && proxy=(--socks5-hostname "127.0.0.1:$2")
  [[ -n "$3" ]] && cb="$(proc_ticks "$3")"
  [[ -n "$4" ]] && sb="$(proc_ticks "$4")"
  out="$(curl -s -o /dev/null --max-time 600 -w '%{http_code} %{size_download} %{speed_download} %{time_total}' \
    "${proxy[@]}" "$url")" || true
  [[ -n "$3" ]] && ca="$(proc_ticks "$3")"
  [[ -n "$4" ]] && sa="$(proc_ticks "$4")"
  read -r code got speed secs <<<"$out"
  if [[ "$code" != 200 || "$got" != "$size_bytes" ]]; then
    echo "fail status ${code:-none}, ${got:-0} of $size_bytes bytes" >>"$file"
    return 0
  fi
  awk -v s="$speed" -v c=$((ca - cb)) -v v=$((sa - sb)) -v t="$secs" -v hz="$hz" -v mib="$size_mib" \
    'BEGIN{printf "%.1f %.2f %.2f %.2f\n", s/1e6, c/hz*1024/mib, v/hz*1024/mib, (t>0 ? v/hz/t : 0)}' >>"$file"
}

declare -A speed ccpu scpu score failed
# The median round by speed; failed rounds are counted apart.
settle() {  # sample-name
  local f n line
  f="$(sample_file "$1")"
  [[ -s "$f" ]] || return 0
  failed[$1]="$(grep -c '^fail' "$f" || true)"
  n="$(grep -vc '^fail' "$f" || true)"
  ((n > 0)) || return 0
  line="$(grep -v '^fail' "$f" | sort -g | sed -n "$(((n + 1) / 2))p")"
  read -r "speed[$1]" "ccpu[$1]" "scpu[$1]" "score[$1]" <<<"$line"
}

# A first download warms nginx up; it is not counted. The rounds go through
# every path in turn so that each sees the same machine load.
curl -s -o /dev/null "$url"
for _ in $(seq 1 "$rounds"); do
  measure direct "" "" ""
  for c in "${cases[@]}"; do
    measure "$c/ours" "${ours_port[$c]}" "${ours_pid[$c]}" "${server_pid[$c]}"
    measure "$c/peer" "${peer_port[$c]}" "${peer_pid[$c]}" "${server_pid[$c]}"
  done
done

settle direct
for c in "${cases[@]}"; do
  settle "$c/ours"
  settle "$c/peer"
done

# --- the figures ---
cell() { [[ -n "${2:-}" ]] && echo "$2" || echo "$1"; }  # default value
printf '\ndownload %d MiB over SOCKS5, median of %d rounds; CPU in seconds per GiB\n\n' "$size_mib" "$rounds"
printf '%-24s %-14s %9s %10s %11s %11s %13s\n' "protocol" "client" "MB/s" "ours/peer" "client CPU" "server CPU" "server cores"
printf '%-24s %-14s %9s\n' "none" "curl direct" "$(cell failed "${speed[direct]:-}")"
for c in "${cases[@]}"; do
  ratio="-"
  if [[ -n "${speed[$c/ours]:-}" && -n "${speed[$c/peer]:-}" ]]; then
    ratio="$(awk -v a="${speed[$c/ours]}" -v b="${speed[$c/peer]}" 'BEGIN{printf "%.2f", (b>0 ? a/b : 0)}')"
  fi
  for who in ours peer; do
    k="$c/$who"
    label="ostrel"
    [[ "$who" == peer ]] && label="${peer_name[$c]}"
    shown="$c"
    [[ "$who" == peer ]] && shown="  (${server_name[$c]} server)"
    printf '%-24s %-14s %9s %10s %11s %11s %13s\n' "$shown" "$label" "$(cell failed "${speed[$k]:-}")" \
      "$([[ "$who" == ours ]] && echo "$ratio" || echo "")" "$(cell - "${ccpu[$k]:-}")" \
      "$(cell - "${scpu[$k]:-}")" "$(cell - "${score[$k]:-}")"
    if [[ "${failed[$k]:-0}" != 0 ]]; then
      printf '%-24s %s\n' "" "${failed[$k]} of $rounds rounds failed: $(grep -m1 '^fail' "$(sample_file "$k")")"
    fi
  done
done

echo
echo "targets: ours >= 1.5x the peer client's MB/s, or, where the server is the limit (it spends more"
echo "CPU per GiB than our client, or keeps >= $server_bound_cores of a core busy), ours <= half the peer client's CPU s/GiB"
status=0
for c in "${cases[@]}"; do
  o="$c/ours"
  p="$c/peer"
  if [[ -z "${speed[$o]:-}" || -z "${speed[$p]:-}" || "${failed[$o]:-0}" != 0 || "${failed[$p]:-0}" != 0 ]]; then
    echo "FAIL $c: a download failed"
    status=1
    continue
  fi
  awk -v c="$c" -v peer="${peer_name[$c]}" -v server="${server_name[$c]}" -v so="${speed[$o]}" -v sp="${speed[$p]}" \
    -v co="${ccpu[$o]}" -v cp="${ccpu[$p]}" -v sv="${scpu[$o]}" -v busy="${score[$o]}" -v bound="$server_bound_cores" 'BEGIN{
      r = (sp > 0 ? so / sp : 0)
      if (r >= 1.5) { printf "PASS %s: %.2fx %s'"'"'s throughput\n", c, r, peer; exit 0 }
      limited = (busy >= bound || sv >= co)
      why = sprintf("%s %.2f s/GiB vs ours %.2f, %.2f cores", server, sv, co, busy)
      if (!limited) {
        printf "FAIL %s: %.2fx %s'"'"'s throughput < 1.5x, server not the limit (%s)\n", c, r, peer, why
        exit 1
      }
      verdict = (co <= cp / 2 ? "PASS" : "FAIL")
      printf "%s %s: %.2fx %s'"'"'s throughput; server-bound (%s): CPU %.2f %s half of %s'"'"'s %.2f s/GiB\n",
             verdict, c, r, peer, why, co, (co <= cp / 2 ? "<=" : ">"), peer, cp
      exit (verdict == "PASS" ? 0 : 1)
    }' || status=1
done
exit "$status"
