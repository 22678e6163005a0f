#!/usr/bin/env bash
# Whole-process benchmark of the WireGuard endpoint, in namespaces of its
# own (unshare -rnm; no root needed).
#
# A server namespace behind a veth pair runs wireguard-go (10.7.0.1/24,
# UDP 192.0.2.2:51820) and nginx on 10.7.0.1 serving a 1 GiB file. The
# outer namespace downloads it with curl twice per round:
#
#   ours   curl -> our core (mixed inbound -> "wireguard" endpoint, 10.7.0.3)
#   peer   curl -> wireguard-go's own tunnel (a second wireguard-go, 10.7.0.2)
#
# Prints MB/s, ours/peer and the CPU seconds per GiB of our core and of the
# client wireguard-go, then checks the target: at least 0.8x the peer
# tunnel's throughput.
#
#   bench/wireguard_throughput.sh [path/to/ostrel_corerun]
#
# Default binary: build/release/internal/proxycore/corerun/ostrel_corerun.
# SIZE_MIB shrinks the file, ROUNDS sets the rounds (median reported).
# Needs unshare, ip, wireguard-go, nginx, curl, openssl and python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
corerun="${1:-$root/build/release/internal/proxycore/corerun/ostrel_corerun}"
corerun="$(realpath "$corerun")"
[[ -x "$corerun" ]] || { echo "no ostrel_corerun at $corerun" >&2; exit 1; }
for p in unshare ip wireguard-go nginx curl openssl python3; do
  command -v "$p" >/dev/null || { echo "skipping the WireGuard benchmark: $p is not installed" >&2; exit 0; }
done
if [[ -z "${OSTREL_WG_BENCH_INSIDE:-}" ]]; then
  exec env OSTREL_WG_BENCH_INSIDE=1 unshare -rnm "$0" "$corerun"
fi

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-3}"
size_bytes=$((size_mib * 1024 * 1024))
target=0.8

# A private /run for wireguard-go's control sockets and the netns files.
mount -t tmpfs tmpfs /run
mkdir -p /run/wireguard /run/netns
scratch_folder
ip link set lo up

keypair() {  # name: $1.key (hex private), $1.pub.b64, $1.pub (hex), $1.key.b64
  openssl genpkey -algorithm x25519 -out "$work/$1.pem" 2>/dev/null
  openssl pkey -in "$work/$1.pem" -outform DER | tail -c 32 >"$work/$1.raw"
  openssl pkey -in "$work/$1.pem" -pubout -outform DER | tail -c 32 >"$work/$1.pub.raw"
  od -An -tx1 -v "$work/$1.raw" | tr -d ' \n' >"$work/$1.key"
  od -An -tx1 -v "$work/$1.pub.raw" | tr -d ' \n' >"$work/$1.pub"
  base64 -w0 "$work/$1.raw" >"$work/$1.key.b64"
  base64 -w0 "$work/$1.pub.raw" >"$work/$1.pub.b64"
}
uapi() {  # interface request-text
  python3 - "$1" "$2" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect("/run/wireguard/%s.sock" % sys.argv[1])
s.sendall(sys.argv[2].encode())
reply = b""
while b"\n\n" not in reply:
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
if b"errno=0" not in reply:
    sys.exit("uapi: " + reply.decode())
EOF
}
wait_sock() {
  for _ in $(seq 1 100); do [[ -S "/run/wireguard/$1.sock" ]] && return 0; sleep 0.05; done
  echo "wireguard-go $1 did not start" >&2
  return 1
}
keypair server
keypair peer
keypair ours

# --- the server namespace ---
ip netns add srv
ip link add veth0 type veth peer name veth1
ip link set veth1 netns srv
ip addr add 192.0.2.1/24 dev veth0
ip link set veth0 up
ip netns exec srv ip link set lo up
ip netns exec srv ip addr add 192.0.2.2/24 dev veth1
ip netns exec srv ip link set veth1 up
ip netns exec srv env WG_PROCESS_FOREGROUND=1 wireguard-go wgs >"$work/wgs.log" 2>&1 &
pids+=($!)
wait_sock wgs
uapi wgs "set=1
private_key=$(cat "$work/server.key")
listen_port=51820
public_key=$(cat "$work/peer.pub")
allowed_ip=10.7.0.2/32
public_key=$(cat "$work/ours.pub")
allowed_ip=10.7.0.3/32

"
ip netns exec srv ip addr add 10.7.0.1/24 dev wgs
ip netns exec srv ip link set wgs up

truncate -s "${size_mib}M" "$work/file.bin"
write_nginx_conf "$work" 80
# Only uid 0 exists in the namespace: the workers stay root.
sed -i -e 's/listen 127.0.0.1:80;/listen 10.7.0.1:80;/' -e '1i user root root;' "$work/nginx/nginx.conf"
ip netns exec srv nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' >"$work/nginx.log" 2>&1 &
pids+=($!)
url="http://10.7.0.1/file.bin"

# --- the peer tunnel: wireguard-go as the client ---
WG_PROCESS_FOREGROUND=1 wireguard-go wgc >"$work/wgc.log" 2>&1 &
peer_pid=$!
pids+=("$peer_pid")
wait_sock wgc
uapi wgc "set=1
private_key=$(cat "$work/peer.key")
public_key=$(cat "$work/server.pub")
endpoint=192.0.2.2:51820
allowed_ip=10.7.0.0/24

"
ip addr add 10.7.0.2/24 dev wgc
ip link set wgc up
for _ in $(seq 1 100); do curl -s -o /dev/null -m 2 -r 0-0 "$url" && break; sleep 0.1; done

# --- our core ---
core_port="$(free_port)"
cat >"$work/core.json" <<EOF
{"log": {"level": "warn"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $core_port}],
 "outbounds": [{"type": "direct", "tag": "DIRECT"}],
 "endpoints": [{"type": "wireguard", "tag": "wg", "address": ["10.7.0.3/32"],
                "private_key": "$(cat "$work/ours.key.b64")",
                "peers": [{"address": "192.0.2.2", "port": 51820, "public_key": "$(cat "$work/server.pub.b64")",
                           "allowed_ips": ["10.7.0.0/24"]}]}],
 "route": {"rules": [], "final": "wg"}}
EOF
"$corerun" -check "$work/core.json" || { echo "our core refuses $work/core.json" >&2; exit 1; }
"$corerun" "$work/core.json" 2>"$work/core.log" &
core_pid=$!
pids+=("$core_pid")
wait_port "$core_port"

# --- the downloads ---
# Warm-up rounds (not counted): the handshakes, nginx's cache.
curl -s -o /dev/null --max-time 60 "$url" || true
curl -s -o /dev/null --max-time 60 --socks5-hostname "127.0.0.1:$core_port" "$url" || true
for _ in $(seq 1 "$rounds"); do
  download_sample ours "$core_pid" "$url" --socks5-hostname "127.0.0.1:$core_port"
  download_sample peer "$peer_pid" "$url"
done

printf '\nWireGuard: download %d MiB through the tunnel, median of %d rounds; CPU in seconds per GiB\n\n' \
  "$size_mib" "$rounds"
report_ratio ours/peer ours "ostrel core, wireguard endpoint" peer "wireguard-go tunnel (kernel TCP)" "$target" \
  "wireguard endpoint throughput" "wireguard-go's tunnel" || exit 1
