#!/usr/bin/env bash
# Whole-process proxy benchmark on loopback.
#
# Serves a 1 GiB file with nginx and downloads it with curl directly and
# through each proxy, all in one run: our core (ostrel_corerun, "mixed"
# inbound to "direct", as SOCKS5 and as an HTTP CONNECT proxy), v2ray
# (socks inbound to freedom), dante-server and microsocks. Prints MB/s, the
# ratio to the direct download and the proxy's CPU seconds per GiB, then
# holds 10,000 idle tunnels through our core and prints its resident memory.
#
#   bench/proxy_throughput.sh [path/to/ostrel_corerun]
#
# IDLE_CONNS is 10,000, or fewer when the core's descriptor limit cannot
# hold 4 per tunnel (an idle one holds its two sockets; the rest is room
# for the pipes the workers keep); the memory target then scales with the
# count (200 MB per 10,000 tunnels) and the output says so.
#
# Default binary: build/release/internal/proxycore/corerun/ostrel_corerun
# (scripts/bench.sh builds it). Needs curl, nginx, python3,
# v2ray, danted and microsocks; a missing peer is skipped.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
corerun="${1:-$root/build/release/internal/proxycore/corerun/ostrel_corerun}"
[[ -x "$corerun" ]] || { echo "no ostrel_corerun at $corerun" >&2; exit 1; }
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-5}"

ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fd_limit="$(ulimit -n)"
idle_want=10000
idle_fit=$(( (fd_limit - 100) / 4 ))
idle_conns="${IDLE_CONNS:-$(( idle_want < idle_fit ? idle_want : idle_fit ))}"
idle_budget_mb=$(( 200 * idle_conns / idle_want ))
scratch_folder

# --- the file and the web server ---
truncate -s "${size_mib}M" "$work/file.bin"
web_port="$(free_port)"
write_nginx_conf "$work" "$web_port"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
pids+=($!)
wait_port "$web_port"
url="http://127.0.0.1:$web_port/file.bin"

# --- the proxies ---
core_port="$(free_port)"
cat >"$work/core.json" <<EOF
{"log": {"level": "error"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $core_port}],
 "outbounds": [{"type": "direct", "tag": "DIRECT"}],
 "route": {"rules": [], "final": "DIRECT"}}
EOF
"$corerun" "$work/core.json" 2>"$work/core.log" &
core_pid=$!
pids+=($core_pid)
wait_port "$core_port"

v2ray_pid=""
if command -v v2ray >/dev/null; then
  v2ray_port="$(free_port)"
  cat >"$work/v2ray.json" <<EOF
{"log": {"loglevel": "error"},
 "inbounds": [{"listen": "127.0.0.1", "port": $v2ray_port, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
  v2ray -config "$work/v2ray.json" >"$work/v2ray.log" 2>&1 &
  v2ray_pid=$!
  pids+=($v2ray_pid)
  wait_port "$v2ray_port"
fi

start_dante "$work"

micro_pid=""
if command -v microsocks >/dev/null; then
  micro_port="$(free_port)"
  microsocks -i 127.0.0.1 -p "$micro_port" >/dev/null 2>&1 &
  micro_pid=$!
  pids+=($micro_pid)
  wait_port "$micro_port"
fi

hz="$(getconf CLK_TCK)"
declare -A speed cpu
mkdir -p "$work/samples"
measure() {  # name pid curl-args...: one download, one sample "MB/s CPU-s/GiB"
  local name="$1" pid="$2"
  shift 2
  local s before=0 after=0
  [[ -n "$pid" ]] && before="$(proc_ticks "$pid")"
  s="$(curl -s -o /dev/null --max-time 600 -w '%{speed_download}' "$@" "$url")"
  [[ -n "$pid" ]] && after="$(proc_ticks "$pid")"
  awk -v s="$s" -v t=$((after - before)) -v hz="$hz" -v mib="$size_mib" \
    'BEGIN{printf "%s %.2f\n", s, t/hz*1024/mib}' >>"$work/samples/${name// /_}"
}
# The median round of a peer (by speed).
settle() {  # name
  local f="$work/samples/${1// /_}" n line
  [[ -s "$f" ]] || return 0
  n="$(wc -l <"$f")"
  line="$(sort -g "$f" | sed -n "$(( (n + 1) / 2 ))p")"
  speed[$1]="${line% *}"
  cpu[$1]="${line#* }"
}

# A first download warms nginx up; it is not counted. Then the rounds go
# through every peer in turn, so that each sees the same machine load, and
# each peer's median round is reported.
curl -s -o /dev/null "$url"
for _ in $(seq 1 "$rounds"); do
  measure direct ""
  measure "ostrel socks5" "$core_pid" --socks5-hostname "127.0.0.1:$core_port"
  measure "ostrel http-connect" "$core_pid" -p -x "http://127.0.0.1:$core_port"
  if [[ -n "$v2ray_pid" ]]; then measure "v2ray socks" "$v2ray_pid" --socks5-hostname "127.0.0.1:$v2ray_port"; fi
  if [[ -n "$dante_pid" ]]; then measure "dante socks" "$dante_pid" --socks5-hostname "127.0.0.1:$dante_port"; fi
  if [[ -n "$micro_pid" ]]; then measure "microsocks" "$micro_pid" --socks5-hostname "127.0.0.1:$micro_port"; fi
done

for name in direct "ostrel socks5" "ostrel http-connect" "v2ray socks" "dante socks" "microsocks"; do
  settle "$name"
done
direct="${speed[direct]}"
printf '\n%-22s %10s %9s %12s   (median of %d rounds)\n' "download ${size_mib} MiB" "MB/s" "x direct" "CPU s/GiB" "$rounds"
for name in direct "ostrel socks5" "ostrel http-connect" "v2ray socks" "dante socks" "microsocks"; do
  [[ -n "${speed[$name]:-}" ]] || continue
  awk -v n="$name" -v s="${speed[$name]}" -v d="$direct" -v c="${cpu[$name]:-}" \
    'BEGIN{printf "%-22s %10.1f %9.2f %12s\n", n, s/1e6, s/d, (c==""?"-":c)}'
done

# --- idle tunnels through our core ---
python3 - "$core_port" "$web_port" "$idle_conns" "$core_pid" >"$work/idle.out" <<'EOF'
import resource, socket, struct, sys, time
proxy, web, n, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
def rss_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
base = rss_kib()
req = b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", web)
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(req)
    got = b""
    while len(got) < 12:
        chunk = s.recv(12 - len(got))
        if not chunk:
            raise SystemExit(f"tunnel {i} closed during the handshake")
        got += chunk
    if got[1] != 0 or got[3] != 0:
        raise SystemExit(f"tunnel {i} refused: {got!r}")
    conns.append(s)
time.sleep(1.0)
print(base, rss_kib(), len(conns))
EOF
read -r base_kib idle_kib opened <"$work/idle.out"

core_cpu="${cpu[ostrel socks5]}"
core_speed="${speed[ostrel socks5]}"
printf '\nidle tunnels: %d through ostrel_corerun, resident %.1f MB (%.1f MB before)\n' \
  "$opened" "$(awk -v k="$idle_kib" 'BEGIN{print k/1024}')" "$(awk -v k="$base_kib" 'BEGIN{print k/1024}')"
if (( idle_conns < idle_want )); then
  echo "  scaled from $idle_want: the core's descriptor limit is $fd_limit; the memory target scales to $idle_budget_mb MB"
fi

echo
verdict() {  # text ok
  if [[ "$2" == 1 ]]; then echo "PASS $1"; else echo "FAIL $1"; fi
}
verdict "ostrel socks5 >= 0.75x direct" "$(awk -v s="$core_speed" -v d="$direct" 'BEGIN{print (s >= 0.75*d)}')"
if [[ -n "${speed[v2ray socks]:-}" ]]; then
  verdict "ostrel socks5 >= 1.5x v2ray" "$(awk -v s="$core_speed" -v v="${speed[v2ray socks]}" 'BEGIN{print (s >= 1.5*v)}')"
  verdict "ostrel CPU s/GiB <= half of v2ray's" "$(awk -v a="$core_cpu" -v b="${cpu[v2ray socks]}" 'BEGIN{print (a <= b/2)}')"
fi
verdict "$idle_conns idle tunnels < $idle_budget_mb MB resident" \
  "$(awk -v k="$idle_kib" -v n="$opened" -v want="$idle_conns" -v mb="$idle_budget_mb" 'BEGIN{print (n == want && k < mb*1024)}')"
