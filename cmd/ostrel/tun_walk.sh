#!/usr/bin/env bash
# Enhanced mode through the real program, in namespaces of the walk's own
# (unshare -rnm: root there, nothing of the machine's touched): `ostrel
# helper run` as the root helper, `ostrel daemon run` as the service, and a
# server namespace behind a veth link with two web servers and a SOCKS node
# (microsocks). `ostrel tun on`, and curl with no proxy settings reaches one
# server through the node and the other DIRECT, as the rules say; the web
# servers' logs and the service's request list show the path. `tun off`
# leaves no nftables rule, policy rule, route or device behind. Port 53
# held by another program does not stop enhanced mode; a helper that cannot
# make the TUN device gives the fallback to normal mode.
#
# usage: tun_walk.sh path/to/ostrel
set -uo pipefail

ostrel="$(realpath "$1")"
self="$(realpath "$0")"
root="$(cd "$(dirname "$self")/../.." && pwd)"
if [[ -z "${OSTREL_TUN_WALK_INSIDE:-}" ]]; then
  for tool in unshare ip nft curl python3 microsocks; do
    command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] || { echo "skipped: $tool is missing"; exit 77; }
  done
  if ! unshare -rnm sh -c 'ip tuntap add mode tun dev probe0' >/dev/null 2>&1; then
    echo "skipped: no network namespace with a TUN device here (unshare -rnm)"
    exit 77
  fi
  exec env OSTREL_TUN_WALK_INSIDE=1 PATH="$PATH:/usr/sbin:/sbin" unshare -rnm bash "$self" "$ostrel"
fi

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
work="$(mktemp -d /tmp/ostrel-tun-walk-XXXXXX)"
chmod 755 "$work"
mkdir -m 700 "$work/home"
mkdir "$work/www"
echo hello-tun >"$work/www/hello.txt"
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
server_namespace
label="ostrel-tun-walk"

# The servers: the web servers log each request with the client's address,
# 10.8.0.1 when it came over the link and 10.8.0.2 when the node (on the
# server's own address) carried it.
for port in 8080 8081; do
  (cd "$work/www" && exec ip netns exec srv python3 -u -m http.server "$port" --bind 10.8.0.2) \
    >"$work/web$port.log" 2>&1 &
  pids+=($!)
done
ip netns exec srv microsocks -i 10.8.0.2 -p 1080 >"$work/socks.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  curl -s -o /dev/null -m 2 http://10.8.0.2:8080/ && curl -s -o /dev/null -m 2 http://10.8.0.2:8081/ && break
  sleep 0.1
done

# With TUN on the default DNS server is the network's DHCP one. This
# namespace has no lease, so the configured server stands in: a static
# resolv.conf, as on a machine without DHCP.
printf 'nameserver 127.0.0.53\nnameserver 10.8.0.2\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
cat >"$work/home/profile.yaml" <<EOF
mode: rule
listen: 127.0.0.1:7890
proxies:
  - {name: node, type: socks, server: 10.8.0.2, port: 1080}
rules:
  - DST-PORT,8081,DIRECT
  - MATCH,node
EOF

# What the machine holds before enhanced mode: every later state of
# "off" must equal it.
network_state() {
  nft list ruleset 2>&1
  for fam in -4 -6; do
    ip "$fam" rule show
    ip "$fam" route show table all | grep -v ' proto kernel '
  done
  ip -o link show | awk '{print $2}'
}
network_state >"$work/net.before"

# shellcheck source=cmd/ostrel/walk_lib.sh
source "$root/cmd/ostrel/walk_lib.sh"
walk_home="$work/home"
# off_is_clean: no rule, route, nftables table or device of enhanced mode
# is left.
off_is_clean() {
  network_state >"$work/net.after"
  if diff -u "$work/net.before" "$work/net.after" >"$work/net.diff"; then
    echo "ok   enhanced mode off left no rule, route or device behind"
  else
    fail "enhanced mode off left this behind:"
    sed 's/^/    /' "$work/net.diff"
  fi
}

if ! start_enhanced_service "$ostrel" "$work" "$label"; then
  echo "the walk could not start the program"
  exit 1
fi
step 0 core start
step 0 tun on
holds "enhanced mode on: every app's traffic goes through Ostrel"
grep -q '^tun: true' "$work/home/profile.yaml" || fail "the saved profile lacks tun: true"

# fetch PORT FROM: the page with no proxy settings; the server's last log
# line names the client address FROM.
fetch() {
  local got=""
  for _ in $(seq 1 100); do
    got="$(curl -s --noproxy '*' --max-time 5 "http://10.8.0.2:$1/hello.txt")" && [[ "$got" == hello-tun ]] && break
    sleep 0.1
  done
  if [[ "$got" != hello-tun ]]; then
    fail "curl to port $1 got '$got'"
  elif ! tail -n 1 "$work/web$1.log" | grep -q "^$2 .*GET /hello.txt"; then
    fail "the request to port $1 did not come from $2: $(tail -n 1 "$work/web$1.log")"
  else
    echo "ok   curl to port $1 arrived from $2"
  fi
}
fetch 8080 10.8.0.2
fetch 8081 10.8.0.1
# The service saw both on the TUN inbound, each taking its rule's way.
step 0 request list
python3 - "$work/out" <<'PY' || fail "the request list does not show both paths"
import json, sys
rows = [r.get("conn", r) for r in json.load(open(sys.argv[1])).get("requests") or []]
def took(port, route):
    for c in rows:
        to_port = str(c.get("dest_port", "")) == str(port) or c.get("host", "").endswith(f":{port}")
        if to_port and route in c.get("chain", []) and c.get("inbound", "").startswith("tun"):
            return True
    print(f"no request to port {port} through {route} from the TUN inbound in:", json.dumps(rows)[:3000])
    return False
sys.exit(0 if took(8080, "node") & took(8081, "DIRECT") else 1)
PY

step 0 tun off
holds "enhanced mode off: back to the system proxy"
off_is_clean
got="$(curl -s --noproxy '*' --max-time 5 http://10.8.0.2:8080/hello.txt)"
if [[ "$got" == hello-tun ]] && tail -n 1 "$work/web8080.log" | grep -q '^10.8.0.1 '; then
  echo "ok   with enhanced mode off curl goes straight to the server"
else
  fail "with enhanced mode off curl got '$got': $(tail -n 1 "$work/web8080.log")"
fi

# Port 53 held by another program, on every address, UDP and TCP:
# enhanced mode opens no DNS port of its own (its DNS is taken from the
# device), so it starts and carries as before.
python3 -c '
import socket, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", 53))
t = socket.socket(); t.bind(("0.0.0.0", 53)); t.listen()
print("holding", flush=True)
time.sleep(3600)' >"$work/port53.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q holding "$work/port53.log" && break; sleep 0.1; done
grep -q holding "$work/port53.log" || fail "nothing holds port 53: $(cat "$work/port53.log")"
step 0 tun on
fetch 8080 10.8.0.2
step 0 tun off
off_is_clean

# The helper cannot make the TUN device (the device file is /dev/null
# here): the fallback to normal mode, a "tun.failed" event, TUN off in the
# saved profile, the core running in the service again and nothing left.
mount --bind /dev/null /dev/net/tun
step 6 tun on
holds "enhanced mode could not start: "
holds "Ostrel went back to normal mode"
step 0 event list
holds "tun.failed"
if grep -q '^tun: true' "$work/home/profile.yaml"; then
  fail "the saved profile kept TUN on after the fallback"
else
  echo "ok   the saved profile has TUN off after the fallback"
fi
step 0 status
if grep -q '"tun": true' "$work/out"; then fail "the status says TUN is on after the fallback"; fi
got="$(curl -s -x socks5h://127.0.0.1:7890 --max-time 5 http://10.8.0.2:8081/hello.txt)"
[[ "$got" == hello-tun ]] && echo "ok   normal mode carries through the mixed port again" ||
  fail "normal mode's mixed port got '$got'"
off_is_clean
umount /dev/net/tun

step 0 core stop
if ((fails > 0)); then
  echo "$fails step(s) failed; the service's and the helper's logs:"
  tail -n 40 "$work/daemon.log"
  tail -n 40 "$work/helper.log"
  exit 1
fi
echo "the TUN walk passed"
