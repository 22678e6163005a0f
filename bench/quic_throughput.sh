#!/usr/bin/env bash
# Whole-process benchmark of the QUIC outbounds on loopback.
#
# Serves a 1 GiB file with nginx and downloads it with curl (SOCKS5)
# through our core, all in one run:
#
#   hysteria2   core "hysteria2" outbound -> ostrel_quic_peer hysteria2 -> nginx
#   tuic        core "tuic" outbound      -> ostrel_quic_peer tuic      -> nginx
#   trojan      core "trojan" outbound (TLS over TCP) -> Debian's trojan -> nginx
#
# and, as the baseline, the same file over raw QUIC (HTTP/3) from Debian's
# ngtcp2 example server to its client (gtlsserver -> gtlsclient). Prints
# MB/s, the ratio to raw QUIC and the client's CPU seconds per GiB (our
# core; gtlsclient for the baseline), then checks the targets: hysteria2
# and tuic at least 0.8x the raw-QUIC rate and at most 3x the CPU seconds
# per GiB of our trojan outbound.
#
# Then 1,000 concurrent downloads (STREAM_KIB each) through each QUIC
# outbound of a one-worker core, so that they share one QUIC connection:
# every one must finish whole within STREAM_DEADLINE seconds over a single
# connection; p50, p99 and the slowest are printed.
#
#   bench/quic_throughput.sh [path/to/ostrel_corerun] [path/to/ostrel_quic_peer]
#
# Defaults: build/release/internal/proxycore/corerun/ostrel_corerun and
# build/release/bench/ostrel_quic_peer (scripts/bench.sh builds both).
# SIZE_MIB shrinks the file, ROUNDS sets the rounds (median reported),
# STREAMS the concurrent downloads. Needs curl, nginx, openssl, python3 and
# gtlsserver/gtlsclient (ngtcp2-server, ngtcp2-client); trojan is skipped
# when missing, and so is the CPU target that needs it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
corerun="${1:-$root/build/release/internal/proxycore/corerun/ostrel_corerun}"
peer="${2:-$root/build/release/bench/ostrel_quic_peer}"
[[ -x "$corerun" ]] || { echo "no ostrel_corerun at $corerun" >&2; exit 1; }
[[ -x "$peer" ]] || { echo "no ostrel_quic_peer at $peer" >&2; exit 1; }
gtlsserver="$(command -v gtlsserver || echo /usr/sbin/gtlsserver)"
for p in curl nginx openssl python3 gtlsclient "$gtlsserver"; do
  command -v "$p" >/dev/null || { echo "skipping the QUIC benchmark: $p is not installed" >&2; exit 0; }
done
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-3}"
streams="${STREAMS:-1000}"
stream_kib="${STREAM_KIB:-256}"
stream_deadline="${STREAM_DEADLINE:-60}"
size_bytes=$((size_mib * 1024 * 1024))
rate_target=0.8
cpu_target=3

scratch_folder

# --- the files, the web server and a certificate ---
serve_bench_file "$size_mib"
truncate -s "${stream_kib}K" "$work/stream.bin"
tls="{\"enabled\": true, \"server_name\": \"proxy.test\", \"certificate_path\": \"$work/cert.pem\"}"

# --- the servers and our cores in front of them ---
cases=()
declare -A core_pid core_port server_pid

core_for() {  # case outbound-json [corerun-args...]: a core whose only route is the outbound
  local name="$1" outbound="$2" port file
  shift 2
  port="$(free_port)"
  file="$work/core-${name}.json"
  cat >"$file" <<EOF
{"log": {"level": "error"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $port}],
 "outbounds": [$outbound, {"type": "direct", "tag": "DIRECT"}],
 "route": {"rules": [], "final": "proxy"}}
EOF
  "$corerun" -check "$file" || { echo "$name: our core refuses $file" >&2; exit 1; }
  start "core-$name" "$corerun" "$@" "$file"
  core_pid[$name]=$started
  core_port[$name]=$port
  wait_port "$port"
}

peer_port() {  # log-name: the UDP port an ostrel_quic_peer printed
  local _
  for _ in $(seq 1 100); do
    if grep -q '^port ' "$work/$1.log" 2>/dev/null; then
      awk '/^port /{print $2; exit}' "$work/$1.log"
      return 0
    fi
    sleep 0.05
  done
  echo "$1 did not start: $(cat "$work/$1.log")" >&2
  return 1
}

start peer-hysteria2 "$peer" hysteria2 "$work/cert.pem" "$work/key.pem" bench-hy2
server_pid[hysteria2]=$started
hy2_port="$(peer_port peer-hysteria2)"
# One worker: every dial of the core shares the worker's one connection.
core_for hysteria2 "{\"type\": \"hysteria2\", \"tag\": \"proxy\", \"server\": \"127.0.0.1\",
  \"server_port\": $hy2_port, \"password\": \"bench-hy2\", \"tls\": $tls}" -workers 1
cases+=(hysteria2)

uuid="2d5f0c3e-7a41-4b8e-9c6d-1f2e3a4b5c6d"
start peer-tuic "$peer" tuic "$work/cert.pem" "$work/key.pem" "$uuid" bench-tuic
server_pid[tuic]=$started
tuic_port="$(peer_port peer-tuic)"
core_for tuic "{\"type\": \"tuic\", \"tag\": \"proxy\", \"server\": \"127.0.0.1\", \"server_port\": $tuic_port,
  \"uuid\": \"$uuid\", \"password\": \"bench-tuic\", \"congestion_control\": \"cubic\", \"tls\": $tls}" -workers 1
cases+=(tuic)

if command -v trojan >/dev/null; then
  start_trojan_server bench-trojan
  server_pid[trojan]=$trojan_pid
  core_for trojan "{\"type\": \"trojan\", \"tag\": \"proxy\", \"server\": \"127.0.0.1\", \"server_port\": $trojan_port,
    \"password\": \"bench-trojan\", \"tls\": $tls}"
  cases+=(trojan)
else
  echo "skipping trojan: trojan is not installed" >&2
fi

# The raw-QUIC baseline: gtlsserver serves the scratch folder; gtlsclient
# saves into a folder where file.bin is /dev/null.
quic_port="$(free_port)"
start gtlsserver "$gtlsserver" -q -d "$work" 127.0.0.1 "$quic_port" "$work/key.pem" "$work/cert.pem"
server_pid[raw]=$started
mkdir -p "$work/dl"
ln -s /dev/null "$work/dl/file.bin"

# --- the downloads ---
hz="$(getconf CLK_TCK)"
mkdir -p "$work/samples"
# One download through a case's core; one sample line
# "MB/s client-CPU-s/GiB server-CPU-s/GiB", or "fail ...".
measure() {  # case
  local c="$1" out code got speed cb ca sb sa
  cb="$(proc_ticks "${core_pid[$c]}")"
  sb="$(proc_ticks "${server_pid[$c]}")"
  out="$(curl -s -o /dev/null --max-time 600 -w '%{http_code} %{size_download} %{speed_download}' \
    --socks5-hostname "127.0.0.1:${core_port[$c]}" "$url")" || true
  ca="$(proc_ticks "${core_pid[$c]}")"
  sa="$(proc_ticks "${server_pid[$c]}")"
  read -r code got speed <<<"$out"
  if [[ "$code" != 200 || "$got" != "$size_bytes" ]]; then
    echo "fail status ${code:-none}, ${got:-0} of $size_bytes bytes" >>"$work/samples/$c"
    return 0
  fi
  awk -v s="$speed" -v c=$((ca - cb)) -v v=$((sa - sb)) -v hz="$hz" -v mib="$size_mib" \
    'BEGIN{printf "%.1f %.2f %.2f\n", s/1e6, c/hz*1024/mib, v/hz*1024/mib}' >>"$work/samples/$c"
}
# The baseline download: gtlsclient's wall time (handshake included, as
# curl's is) and its own CPU.
measure_raw() {
  local sb sa out rc wall cpu
  sb="$(proc_ticks "${server_pid[raw]}")"
  out="$(python3 - gtlsclient -q --exit-on-all-streams-close --download="$work/dl" 127.0.0.1 "$quic_port" \
    "https://127.0.0.1:$quic_port/file.bin" <<'EOF'
import os, subprocess, sys, time
t = time.monotonic()
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
wall = time.monotonic() - t
u = os.times()
print(r.returncode, wall, u.children_user + u.children_system)
EOF
  )" || true
  sa="$(proc_ticks "${server_pid[raw]}")"
  read -r rc wall cpu <<<"$out"
  if [[ "${rc:-1}" != 0 ]]; then
    echo "fail gtlsclient exit ${rc:-none}" >>"$work/samples/raw"
    return 0
  fi
  awk -v w="$wall" -v c="$cpu" -v v=$((sa - sb)) -v hz="$hz" -v b="$size_bytes" -v mib="$size_mib" \
    'BEGIN{printf "%.1f %.2f %.2f\n", b/w/1e6, c*1024/mib, v/hz*1024/mib}' >>"$work/samples/raw"
}

declare -A speed ccpu scpu failed
settle() {  # sample-name: the median round by speed; failed rounds are counted apart
  local f="$work/samples/$1" n line
  [[ -s "$f" ]] || return 0
  failed[$1]="$(grep -c '^fail' "$f" || true)"
  n="$(grep -vc '^fail' "$f" || true)"
  ((n > 0)) || return 0
  line="$(grep -v '^fail' "$f" | sort -g | sed -n "$(((n + 1) / 2))p")"
  read -r "speed[$1]" "ccpu[$1]" "scpu[$1]" <<<"$line"
}

# Warm-up (not counted): nginx's cache, the handshakes, the baseline's
# file check (its first download goes into a pipe whose bytes are counted,
# so that nothing lands on the disk).
curl -s -o /dev/null "$url"
mkdir -p "$work/check"
mkfifo "$work/check/file.bin"
timeout 600 wc -c <"$work/check/file.bin" >"$work/check.size" &
counter=$!
gtlsclient -q --exit-on-all-streams-close --download="$work/check" 127.0.0.1 "$quic_port" \
  "https://127.0.0.1:$quic_port/file.bin" >/dev/null 2>&1 || true
# A client that never opened the pipe leaves the counter waiting.
exec 3<>"$work/check/file.bin"
exec 3>&-
wait "$counter" || true
raw_size="$(cat "$work/check.size" 2>/dev/null || echo 0)"
rm -rf "$work/check" "$work/check.size"
if [[ "$raw_size" != "$size_bytes" ]]; then
  echo "FAIL the raw-QUIC baseline downloaded $raw_size of $size_bytes bytes" >&2
  exit 1
fi
for c in "${cases[@]}"; do
  curl -s -o /dev/null --max-time 60 --socks5-hostname "127.0.0.1:${core_port[$c]}" \
    "http://127.0.0.1:$web_port/stream.bin" || true
done
# The rounds go through every path in turn so that each sees the same load.
for _ in $(seq 1 "$rounds"); do
  measure_raw
  for c in "${cases[@]}"; do measure "$c"; done
done
settle raw
for c in "${cases[@]}"; do settle "$c"; done

# --- the figures ---
cell() { [[ -n "${2:-}" ]] && echo "$2" || echo "$1"; }  # default value
label() {
  case "$1" in
    raw) echo "raw QUIC (gtlsclient)" ;;
    trojan) echo "ostrel trojan (TCP)" ;;
    *) echo "ostrel $1" ;;
  esac
}
raw="${speed[raw]:-}"
printf '\ndownload %d MiB on loopback, median of %d rounds; CPU in seconds per GiB\n\n' "$size_mib" "$rounds"
printf '%-24s %9s %8s %11s %11s\n' "path" "MB/s" "x raw" "client CPU" "server CPU"
for k in raw "${cases[@]}"; do
  ratio="-"
  if [[ -n "${speed[$k]:-}" && -n "$raw" ]]; then
    ratio="$(awk -v a="${speed[$k]}" -v b="$raw" 'BEGIN{printf "%.2f", (b>0 ? a/b : 0)}')"
  fi
  printf '%-24s %9s %8s %11s %11s\n' "$(label "$k")" "$(cell failed "${speed[$k]:-}")" "$ratio" \
    "$(cell - "${ccpu[$k]:-}")" "$(cell - "${scpu[$k]:-}")"
  if [[ "${failed[$k]:-0}" != 0 ]]; then
    printf '%-24s %s\n' "" "${failed[$k]} of $rounds rounds failed: $(grep -m1 '^fail' "$work/samples/$k")"
  fi
done

# --- many streams over one connection ---
peer_stats() {  # case: "connections requests" of its peer so far
  local log="$work/peer-$1.log" before
  before="$(grep -c '^connections ' "$log" || true)"
  kill -USR1 "${server_pid[$1]}"
  for _ in $(seq 1 100); do
    if (( $(grep -c '^connections ' "$log" || true) > before )); then
      grep '^connections ' "$log" | tail -1 | awk '{print $2, $4}'
      return 0
    fi
    sleep 0.02
  done
  echo "0 0"
}
declare -A many
for c in hysteria2 tuic; do
  read -r conns0 reqs0 <<<"$(peer_stats "$c")"
  many[$c]="$(python3 - "${core_port[$c]}" "$web_port" "$streams" "$((stream_kib * 1024))" "$stream_deadline" <<'EOF'
import asyncio, resource, socket, struct, sys, time
proxy, web, n, size, deadline = (int(a) for a in sys.argv[1:6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
req = (b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", web))
get = b"GET /stream.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"

async def one():
    t = time.monotonic()
    r, w = await asyncio.open_connection("127.0.0.1", proxy)
    w.write(req)
    head = await r.readexactly(2 + 10)
    if head[1] != 0 or head[3] != 0:
        raise RuntimeError("refused")
    w.write(get)
    got = 0
    while True:
        chunk = await r.read(1 << 16)
        if not chunk:
            break
        got += len(chunk)
    w.close()
    return got, time.monotonic() - t

async def main():
    tasks = [asyncio.ensure_future(asyncio.wait_for(one(), deadline)) for _ in range(n)]
    times, bad = [], 0
    for r in await asyncio.gather(*tasks, return_exceptions=True):
        if isinstance(r, BaseException) or r[0] < size:
            bad += 1
        else:
            times.append(r[1])
    times.sort()
    pct = lambda p: times[min(len(times) - 1, int(p * len(times)))] * 1000 if times else 0
    print(len(times), bad, "%.0f %.0f %.0f" % (pct(0.5), pct(0.99), times[-1] * 1000 if times else 0))

asyncio.run(main())
EOF
  )" || many[$c]="0 $streams 0 0 0"
  read -r conns1 reqs1 <<<"$(peer_stats "$c")"
  many[$c]+=" $((conns1 - conns0)) $((reqs1 - reqs0))"
done
printf '\n%d concurrent downloads of %d KiB through a one-worker core; times in ms\n\n' "$streams" "$stream_kib"
printf '%-12s %9s %7s %7s %7s %7s %16s\n' "outbound" "finished" "failed" "p50" "p99" "max" "new connections"
for c in hysteria2 tuic; do
  read -r ok bad p50 p99 max newc _ <<<"${many[$c]}"
  printf '%-12s %9s %7s %7s %7s %7s %16s\n' "$c" "$ok" "$bad" "$p50" "$p99" "$max" "$newc"
done

# --- the targets ---
echo
status=0
verdict() {  # ok text
  if [[ "$1" == 1 ]]; then echo "PASS $2"; else echo "FAIL $2"; status=1; fi
}
for c in hysteria2 tuic; do
  if [[ -z "${speed[$c]:-}" || -z "$raw" || "${failed[$c]:-0}" != 0 || "${failed[raw]:-0}" != 0 ]]; then
    verdict 0 "$c: a download failed"
    continue
  fi
  r="$(awk -v a="${speed[$c]}" -v b="$raw" 'BEGIN{printf "%.2f", a/b}')"
  verdict "$(awk -v r="$r" -v t="$rate_target" 'BEGIN{print (r >= t)}')" \
    "$c throughput ${r}x raw QUIC's (target >= ${rate_target}x)"
  if [[ -n "${ccpu[trojan]:-}" ]]; then
    x="$(awk -v a="${ccpu[$c]}" -v b="${ccpu[trojan]}" 'BEGIN{printf "%.2f", (b>0 ? a/b : 99)}')"
    verdict "$(awk -v x="$x" -v t="$cpu_target" 'BEGIN{print (x <= t)}')" \
      "$c client CPU ${ccpu[$c]} s/GiB, ${x}x our trojan outbound's ${ccpu[trojan]} (target <= ${cpu_target}x)"
  fi
done
for c in hysteria2 tuic; do
  read -r ok bad p50 p99 max newc newr <<<"${many[$c]}"
  verdict "$(( ok == streams && bad == 0 && newc <= 1 && newr == streams ))" \
    "$c: $ok of $streams concurrent streams finished over $( ((newc <= 1)) && echo "one connection" || echo "$newc connections" ), p99 ${p99} ms"
done
exit "$status"
