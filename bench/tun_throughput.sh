#!/usr/bin/env bash
# Whole-process benchmark of the "tun" inbound (system stack), in
# namespaces of its own (unshare -rnm; no root needed).
#
# A server namespace behind a veth pair runs nginx on 10.8.0.2 serving a
# 1 GiB file. The outer namespace downloads it with plain curl twice per
# round:
#
#   tun     curl -> 10.8.0.9 -> the TUN device (auto_route) -> our core, whose
#           rule sends it to 10.8.0.2 through "direct"
#   direct  curl -> 10.8.0.2 over the veth (a route_exclude_address, so the
#           core's own connection and this one take the same path)
#
# Prints MB/s, tun/direct and the core's CPU seconds per GiB, then checks
# the target: at least 0.5x the direct download.
#
#   bench/tun_throughput.sh [path/to/ostrel_corerun]
#
# Default binary: build/release/internal/proxycore/corerun/ostrel_corerun.
# SIZE_MIB shrinks the file, ROUNDS sets the rounds (median reported).
# Needs unshare, ip, nginx, curl and python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
corerun="${1:-$root/build/release/internal/proxycore/corerun/ostrel_corerun}"
corerun="$(realpath "$corerun")"
[[ -x "$corerun" ]] || { echo "no ostrel_corerun at $corerun" >&2; exit 1; }
for p in unshare ip nginx curl python3; do
  command -v "$p" >/dev/null || { echo "skipping the TUN benchmark: $p is not installed" >&2; exit 0; }
done
if [[ -z "${OSTREL_TUN_BENCH_INSIDE:-}" ]]; then
  exec env OSTREL_TUN_BENCH_INSIDE=1 unshare -rnm "$0" "$corerun"
fi

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-3}"
size_bytes=$((size_mib * 1024 * 1024))
target=0.5

# A private /run for the netns files and the core's route state.
mount -t tmpfs tmpfs /run
mkdir -p /run/netns
scratch_folder
ip link set lo up

# --- the server namespace ---
ip netns add srv
ip link add veth0 type veth peer name veth1
ip link set veth1 netns srv
ip addr add 10.8.0.1/24 dev veth0
ip link set veth0 up
ip netns exec srv ip link set lo up
ip netns exec srv ip addr add 10.8.0.2/24 dev veth1
ip netns exec srv ip link set veth1 up

truncate -s "${size_mib}M" "$work/file.bin"
write_nginx_conf "$work" 80
# Only uid 0 exists in the namespace: the workers stay root.
sed -i -e 's/listen 127.0.0.1:80;/listen 10.8.0.2:80;/' -e '1i user root root;' "$work/nginx/nginx.conf"
ip netns exec srv nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' >"$work/nginx.log" 2>&1 &
pids+=($!)
direct_url="http://10.8.0.2/file.bin"
tun_url="http://10.8.0.9/file.bin"
for _ in $(seq 1 100); do curl -s -o /dev/null -m 2 -r 0-0 "$direct_url" && break; sleep 0.1; done

# --- our core ---
cat >"$work/core.json" <<EOF
{"log": {"level": "warn"},
 "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "ostrel-bench", "address": ["172.19.0.1/30"],
               "auto_route": true, "stack": "system", "route_exclude_address": ["10.8.0.2/32"]}],
 "outbounds": [{"type": "direct", "tag": "DIRECT"}],
 "route": {"rules": [{"ip_cidr": ["10.8.0.9/32"], "action": "route", "outbound": "DIRECT",
                      "override_address": "10.8.0.2"}],
           "final": "DIRECT"}}
EOF
"$corerun" -check "$work/core.json" || { echo "our core refuses $work/core.json" >&2; exit 1; }
XDG_RUNTIME_DIR=/run "$corerun" "$work/core.json" 2>"$work/core.log" &
core_pid=$!
pids+=("$core_pid")
for _ in $(seq 1 100); do curl -s -o /dev/null -m 2 -r 0-0 "$tun_url" && break; sleep 0.1; done

# --- the downloads ---
# Warm-up (not counted): nginx's cache.
curl -s -o /dev/null --max-time 60 "$direct_url" || true
for _ in $(seq 1 "$rounds"); do
  download_sample tun "$core_pid" "$tun_url"
  download_sample direct "$core_pid" "$direct_url"
done

printf '\nTUN inbound: download %d MiB, median of %d rounds; CPU of our core in seconds per GiB\n\n' \
  "$size_mib" "$rounds"
report_ratio tun/direct tun "ostrel core, tun inbound (system)" direct "direct over the veth" "$target" \
  "tun inbound throughput" "the direct download" || exit 1
