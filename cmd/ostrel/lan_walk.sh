#!/usr/bin/env bash
# Router mode through the real program, as root, in network namespaces of
# the test's own: a router whose "br-lan" bridge has two clients on veth
# links, DHCP from dnsmasq, and a server namespace behind the router's WAN
# link. The clients have no proxy settings; their default route is the
# router. A device rule sends one client DIRECT while the other goes
# through the node (dante on the router's loopback), and the device list
# and the usage series show the clients by their DHCP names.
#
# usage: lan_walk.sh path/to/ostrel
set -uo pipefail

ostrel="$(realpath "$1")"
self="$(realpath "$0")"
if [[ "$(id -u)" != 0 ]]; then
  echo "skipped: router mode needs root"
  exit 77
fi
for tool in ip dnsmasq udhcpc danted curl python3 unshare nft; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] || { echo "skipped: $tool is missing"; exit 77; }
done

# The router's DHCP and DNS servers keep their files in /tmp; the router
# gets a /tmp of its own so that nothing of the host's is read or written.
if [[ -n "${OSTREL_LAN_ROUTER:-}" ]]; then
  # The program may itself live under /tmp, which the tmpfs hides: it is
  # reached through a bind in the work folder.
  mkdir -p "$OSTREL_LAN_WORK/bin"
  mount --bind "$(dirname "$ostrel")" "$OSTREL_LAN_WORK/bin"
  mount -t tmpfs tmpfs /tmp
  mkdir -p /tmp/dnsmasq.d
  echo "server=/lan.test/127.0.0.1#1053" >/tmp/dnsmasq.d/ostrel.conf
  dnsmasq --keep-in-foreground --conf-file=/dev/null --conf-dir=/tmp/dnsmasq.d --interface=br-lan \
    --bind-interfaces --except-interface=lo --no-resolv --dhcp-range=192.168.77.10,192.168.77.30,1h \
    --dhcp-option=3,192.168.77.1 --dhcp-leasefile=/tmp/dhcp.leases --pid-file=/tmp/dnsmasq.pid \
    --log-facility="$OSTREL_LAN_WORK/dnsmasq.log" --log-dhcp &
  exec "$OSTREL_LAN_WORK/bin/$(basename "$ostrel")" --home "$OSTREL_LAN_WORK/home" daemon run
fi

work="$(mktemp -d /var/tmp/ostrel-lan-XXXXXX)"
chmod 755 "$work"
mkdir -m 700 "$work/home"
mkdir "$work/www"
echo hello-lan >"$work/www/hello.txt"
head -c 10485760 /dev/urandom >"$work/www/big.bin"
p="olan$$"
R="${p}r" A="${p}a" B="${p}b" S="${p}s"
finish() {
  for ns in "$R" "$A" "$B" "$S"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  sleep 0.5
  for ns in "$R" "$A" "$B" "$S"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$work"
}
trap finish EXIT

inns() {
  local ns="$1"
  shift
  ip netns exec "$ns" "$@"
}

for ns in "$R" "$A" "$B" "$S"; do
  ip netns add "$ns" || { echo "skipped: cannot make network namespaces"; exit 77; }
  inns "$ns" ip link set lo up
done
inns "$R" sysctl -qw net.ipv4.ip_forward=1
inns "$R" ip link add br-lan type bridge
inns "$R" ip addr add 192.168.77.1/24 dev br-lan
inns "$R" ip link set br-lan up
for c in A B; do
  ip link add "lan$c" netns "$R" type veth peer name eth0 netns "${!c}"
  inns "$R" ip link set "lan$c" master br-lan up
  inns "${!c}" ip link set eth0 up
done
ip link add wan0 netns "$R" type veth peer name eth0 netns "$S"
inns "$R" ip addr add 10.77.0.1/24 dev wan0
inns "$R" ip link set wan0 up
inns "$R" ip route add default via 10.77.0.2
inns "$S" ip addr add 10.77.0.2/24 dev eth0
inns "$S" ip link set eth0 up

(cd "$work/www" && exec ip netns exec "$S" python3 -m http.server 8080 --bind 10.77.0.2) >/dev/null 2>&1 &
cat >"$work/danted.conf" <<EOF
logoutput: $work/dante.log
internal: 127.0.0.1 port = 1080
external: 10.77.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 0.0.0.0/0 to: 0.0.0.0/0
}
socks pass {
  from: 0.0.0.0/0 to: 0.0.0.0/0
  command: connect
  log: connect
}
EOF
inns "$R" /usr/sbin/danted -f "$work/danted.conf" >"$work/danted.out" 2>&1 &

cat >"$work/home/profile.yaml" <<EOF
mode: rule
listen: 127.0.0.1:7890
dns:
  direct: [10.77.0.2]
proxies:
  - {name: node, type: socks, server: 127.0.0.1, port: 1080}
rules:
  - MATCH,node
EOF
OSTREL_LAN_ROUTER=1 OSTREL_LAN_WORK="$work" ip netns exec "$R" unshare -m --propagation private bash "$self" "$ostrel" \
  >"$work/daemon.log" 2>&1 &

# DHCP for both clients, each naming itself; the lease sets the address
# and the default route through the router.
cat >"$work/udhcpc.sh" <<'EOF'
#!/bin/sh
case "$1" in
  bound|renew)
    ip addr add "$ip/${mask:-24}" dev "$interface"
    ip route replace default via "${router%% *}" dev "$interface"
    ;;
esac
EOF
chmod 755 "$work/udhcpc.sh"

# shellcheck source=cmd/ostrel/walk_lib.sh
source "$(dirname "$self")/walk_lib.sh"
walk_home="$work/home"
walk_in=(ip netns exec "$R")

for _ in $(seq 1 100); do
  inns "$R" "$ostrel" --home "$work/home" --json status >/dev/null 2>&1 && break
  sleep 0.1
done
for c in A B; do
  name="client-$(echo "$c" | tr AB ab)"
  inns "${!c}" udhcpc -i eth0 -n -q -f -t 10 -T 1 -x "hostname:$name" -s "$work/udhcpc.sh" >"$work/dhcp$c.log" 2>&1 ||
    fail "no DHCP lease for $name"
done
ipA="$(inns "$A" ip -4 -o addr show dev eth0 | awk '{print $4}' | cut -d/ -f1)"
ipB="$(inns "$B" ip -4 -o addr show dev eth0 | awk '{print $4}' | cut -d/ -f1)"
echo "clients: a=$ipA b=$ipB"

step 5 gateway on --interface "bad name!"
step 10 gateway on --interface br-lan --dry-run
step 0 gateway on --interface br-lan
holds "router mode on: Ostrel captures every device on br-lan"
step 0 core start
step 0 device route --ip "$ipA" --via direct
holds "device $ipA route: direct"
step 0 device setup
holds '"lan_dns": true'

# fetch NS WAY: the page from the server, with no proxy settings; WAY
# "node" when dante must carry it (its log grows), "direct" when not.
fetch() {
  local before after got
  before="$(grep -c connect "$work/dante.log" 2>/dev/null)"
  got="$(inns "$1" curl -s --noproxy '*' --max-time 10 http://10.77.0.2:8080/hello.txt)"
  sleep 0.3
  after="$(grep -c connect "$work/dante.log" 2>/dev/null)"
  if [[ "$got" != hello-lan ]]; then
    fail "curl in $1 got '$got'"
  elif [[ "$2" == node && "$after" -le "$before" ]] || [[ "$2" == direct && "$after" -gt "$before" ]]; then
    fail "curl in $1 did not go $2 (node log $before -> $after)"
  else
    echo "ok   curl in $1 went $2"
  fi
}
fetch "$A" direct
fetch "$B" node
# 10 MiB through the node, counted once for the device that asked.
got="$(inns "$B" curl -s --noproxy '*' --max-time 60 -o /dev/null -w '%{size_download}' http://10.77.0.2:8080/big.bin)"
[[ "$got" == 10485760 ]] || fail "the 10 MiB download from client-b got $got bytes"

sleep 3  # one usage sample
step 0 device list
down="$(python3 -c 'import json,sys; print(next((d["down"] for d in json.load(open(sys.argv[1]))["devices"] if d.get("name") == "client-b"), -1))' "$work/out")"
if ((down < 10485760 || down > 10485760 * 105 / 100)); then
  fail "client-b's download counted as $down bytes, want about 10485760"
else
  echo "ok   client-b's 10 MiB counted as $down bytes"
fi
holds "\"ip\": \"$ipA\""
holds '"name": "client-a"'
holds '"name": "client-b"'
holds '"route": "direct"'
step 0 stats series --by device --range today
holds '"label": "client-b"'
holds '"label": "client-a"'
# The same as a person reads it, on a terminal.
if command -v script >/dev/null; then
  for cmd in "device list" "stats series --by device --range today"; do
    inns "$R" script -qec "$ostrel --home $work/home $cmd" /dev/null | tr -d '\r'
  done
fi
step 0 core stop
step 0 gateway off

if ((fails > 0)); then
  echo "$fails step(s) failed; the service's log:"
  tail -40 "$work/daemon.log"
  tail -20 "$work/dnsmasq.log" 2>/dev/null
  exit 1
fi
echo "the LAN walk passed"
