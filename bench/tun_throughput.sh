#!/usr/bin/env bash
# Whole-process benchmark of TUN, in namespaces of its own (unshare -rnm; no
# root needed), in one of two modes:
#
#   core     the "tun" inbound (system stack) of our bare core
#   service  the shipped program's enhanced mode: `ostrel helper run` as
#            the root helper, `ostrel daemon run`, `ostrel tun on` and off,
#            with the profile's own TUN settings and a MATCH,DIRECT rule
#
# A server namespace behind a veth pair runs nginx on 10.8.0.2 serving a
# 1 GiB file. This namespace downloads it with plain curl twice per round:
#
#   tun     core: curl -> 10.8.0.9 -> the TUN device (auto_route) -> our
#           core, whose rule sends it to 10.8.0.2 through "direct";
#           service: curl -> 10.8.0.2 with enhanced mode on -> the TUN
#           device -> the core in the helper -> DIRECT
#   direct  curl -> 10.8.0.2 over the veth (core: a route_exclude_address,
#           so the core's own connection and this one take the same path;
#           service: with enhanced mode off)
#
# Prints MB/s, tun/direct and the core's CPU seconds per GiB (service: the
# helper's), then checks the target: at least 0.5x the direct download for
# the bare core, 0.8x for enhanced mode.
#
#   bench/tun_throughput.sh [path/to/ostrel_corerun]
#   bench/tun_throughput.sh --service [path/to/ostrel]
#
# Default binaries: build/release/internal/proxycore/corerun/ostrel_corerun,
# build/release/cmd/ostrel/ostrel. SIZE_MIB shrinks the file, ROUNDS sets
# the rounds (median reported). Needs unshare, ip, nginx, curl and python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ -z "${OSTREL_TUN_BENCH_INSIDE:-}" ]]; then
  mode=core
  if [[ "${1:-}" == --service ]]; then
    mode=service
    shift
  fi
  if [[ "$mode" == service ]]; then
    bin="${1:-$root/build/release/cmd/ostrel/ostrel}"
  else
    bin="${1:-$root/build/release/internal/proxycore/corerun/ostrel_corerun}"
  fi
  bin="$(realpath "$bin")"
  [[ -x "$bin" ]] || { echo "no program at $bin" >&2; exit 1; }
  for p in unshare ip nginx curl python3; do
    command -v "$p" >/dev/null || { echo "skipping the TUN benchmark: $p is not installed" >&2; exit 0; }
  done
  exec env OSTREL_TUN_BENCH_INSIDE=1 unshare -rnm "$0" "$mode" "$bin"
fi
mode="$1"
bin="$2"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-3}"
size_bytes=$((size_mib * 1024 * 1024))

scratch_folder
server_namespace

truncate -s "${size_mib}M" "$work/file.bin"
write_nginx_conf "$work" 80
# Only uid 0 exists in the namespace: the workers stay root.
sed -i -e 's/listen 127.0.0.1:80;/listen 10.8.0.2:80;/' -e '1i user root root;' "$work/nginx/nginx.conf"
ip netns exec srv nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' >"$work/nginx.log" 2>&1 &
pids+=($!)
direct_url="http://10.8.0.2/file.bin"
for _ in $(seq 1 100); do curl -s -o /dev/null -m 2 -r 0-0 "$direct_url" && break; sleep 0.1; done

# Warm-up (not counted): nginx's cache.
curl -s -o /dev/null --max-time 60 "$direct_url" || true

if [[ "$mode" == core ]]; then
  cat >"$work/core.json" <<EOF
{"log": {"level": "warn"},
 "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "ostrel-bench", "address": ["172.19.0.1/30"],
               "auto_route": true, "stack": "system", "route_exclude_address": ["10.8.0.2/32"]}],
 "outbounds": [{"type": "direct", "tag": "DIRECT"}],
 "route": {"rules": [{"ip_cidr": ["10.8.0.9/32"], "action": "route", "outbound": "DIRECT",
                      "override_address": "10.8.0.2"}],
           "final": "DIRECT"}}
EOF
  "$bin" -check "$work/core.json" || { echo "our core refuses $work/core.json" >&2; exit 1; }
  XDG_RUNTIME_DIR=/run "$bin" "$work/core.json" 2>"$work/core.log" &
  core_pid=$!
  pids+=("$core_pid")
  tun_url="http://10.8.0.9/file.bin"
  for _ in $(seq 1 100); do curl -s -o /dev/null -m 2 -r 0-0 "$tun_url" && break; sleep 0.1; done
  for _ in $(seq 1 "$rounds"); do
    download_sample tun "$core_pid" "$tun_url"
    download_sample direct "$core_pid" "$direct_url"
  done
  printf '\nTUN inbound: download %d MiB, median of %d rounds; CPU of our core in seconds per GiB\n\n' \
    "$size_mib" "$rounds"
  report_ratio tun/direct tun "ostrel core, tun inbound (system)" direct "direct over the veth" 0.5 \
    "tun inbound throughput" "the direct download" || exit 1
  exit 0
fi

# A DNS server by address: with TUN on the default one reads the network's
# DHCP lease, and this namespace has none.
mkdir -m 700 "$work/home"
cat >"$work/home/profile.yaml" <<EOF
mode: rule
listen: 127.0.0.1:7890
dns:
  direct: [10.8.0.2]
rules:
  - MATCH,DIRECT
EOF
start_enhanced_service "$bin" "$work" ostrel-bench
"$bin" --home "$work/home" core start >/dev/null
# switch on|off: enhanced mode (its device there or gone), then wait until
# the download answers again.
switch() {
  "$bin" --home "$work/home" tun "$1" >/dev/null || { tail -n 20 "$work/daemon.log" "$work/helper.log" >&2; exit 1; }
  local want=0 devices
  [[ "$1" == on ]] && want=1
  for _ in $(seq 1 100); do
    devices="$(ip -o link show type tun | wc -l)"
    [[ "$devices" == "$want" ]] && break
    sleep 0.1
  done
  [[ "$devices" == "$want" ]] || { echo "tun $1: $devices TUN devices" >&2; exit 1; }
  for _ in $(seq 1 100); do curl -s -o /dev/null -m 2 -r 0-0 "$direct_url" && return 0; sleep 0.1; done
  echo "no download after tun $1" >&2
  exit 1
}
for _ in $(seq 1 "$rounds"); do
  switch on
  download_sample tun "$helper_pid" "$direct_url"
  switch off
  download_sample direct "$helper_pid" "$direct_url"
done
"$bin" --home "$work/home" core stop >/dev/null || true
printf '\nEnhanced mode: download %d MiB, median of %d rounds; CPU of the helper in seconds per GiB\n\n' \
  "$size_mib" "$rounds"
report_ratio tun/direct tun "ostrel tun on (helper, profile TUN)" direct "direct, enhanced mode off" 0.8 \
  "enhanced mode throughput" "the direct download" || exit 1
