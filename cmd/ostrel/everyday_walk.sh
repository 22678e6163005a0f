#!/usr/bin/env bash
# The everyday flow through the real program, as a new user walks it, in a
# network namespace of its own with only loopback: start, a subscription
# from a local server, node tests, a group choice, downloads through the
# mixed port, rules and their explanation, a temporary rule, the mode, a
# subscription update and removal. Every command's exit status is checked
# against the command line's table (0 ok, 2 usage, 3 not found, 5 invalid,
# 6 unavailable, 10 dry run).
#
# usage: everyday_walk.sh path/to/ostrel
set -uo pipefail

ostrel="$(realpath "$1")"
if [[ -z "${OSTREL_WALK_INSIDE:-}" ]]; then
  exec env OSTREL_WALK_INSIDE=1 unshare -rn bash "$0" "$ostrel"
fi
for tool in microsocks curl python3 ip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
ip link set lo up

work="$(mktemp -d /tmp/ostrel-walk-XXXXXX)"
home="$work/home"
mkdir -m 700 "$home" "$work/www" "$work/subs"
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# The namespace is ours alone, so the fixed ports cannot meet anyone else's.
socks=18101
web=18080
subport=18180
mixed=7890
microsocks -i 127.0.0.1 -p "$socks" >"$work/socks.log" 2>&1 &
pids+=($!)
echo hello-walk >"$work/www/hello.txt"
(cd "$work/www" && exec python3 -m http.server "$web" --bind 127.0.0.2) >/dev/null 2>&1 &
pids+=($!)
cat >"$work/subs/sub.yaml" <<EOF
proxies:
  - {name: real-socks, type: socks5, server: 127.0.0.1, port: $socks}
  - {name: dead-1, type: socks5, server: 127.0.0.1, port: 18102}
  - {name: dead-2, type: socks5, server: 127.0.0.1, port: 18103}
EOF
(cd "$work/subs" && exec python3 -m http.server "$subport" --bind 127.0.0.1) >/dev/null 2>&1 &
pids+=($!)

wait_port() {
  for _ in $(seq 1 100); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('$1',$2)))" && return 0
    sleep 0.1
  done
  echo "port $1:$2 did not open"
  exit 1
}
wait_port 127.0.0.1 "$socks"
wait_port 127.0.0.2 "$web"
wait_port 127.0.0.1 "$subport"

# shellcheck source=cmd/ostrel/walk_lib.sh
source "$(dirname "$(realpath "$0")")/walk_lib.sh"
walk_home="$home"
# fetch VIA WAY: the test page through the mixed port (http or socks5h);
# WAY "node" when it must pass the SOCKS node (its log grows by the
# connection), "direct" when it must not.
fetch() {
  local got before after
  before="$(wc -l <"$work/socks.log")"
  got="$(curl -s --max-time 10 -x "$1://127.0.0.1:$mixed" "http://127.0.0.2:$web/hello.txt")"
  after="$(wc -l <"$work/socks.log")"
  if [[ "$got" != hello-walk ]]; then
    fail "curl through $1 got '$got'"
  elif [[ "$2" == node && "$after" -le "$before" ]] || [[ "$2" == direct && "$after" -gt "$before" ]]; then
    fail "curl through $1 did not go $2"
  else
    echo "ok   curl through $1, $2"
  fi
}

"$ostrel" --home "$home" daemon run >"$work/daemon.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
  "$ostrel" --home "$home" --json status >/dev/null 2>&1 && break
  sleep 0.1
done

step 0 status
step 0 sub add --name walk --url "http://127.0.0.1:$subport/sub.yaml" --group Proxy
holds "3 node(s)"
step 6 sub add --name missing --url "http://127.0.0.1:$subport/nosuch.yaml"
step 10 rule add --rule "IP-CIDR,127.0.0.2/32,Proxy,no-resolve" --position 0 --dry-run
step 0 rule add --rule "IP-CIDR,127.0.0.2/32,Proxy,no-resolve" --position 0
step 5 rule add --rule "DOMAIN,x.test,NoSuchPolicy"
step 2 rule add --rule "NOT-A-TYPE"
step 0 core start
step 0 node test --name real-socks --url "http://127.0.0.2:$web/hello.txt"
step 6 node test --name dead-1 --url "http://127.0.0.2:$web/hello.txt"
step 3 node test --name nosuch
step 0 group select --group Proxy --member real-socks
step 3 group select --group Proxy --member nosuch
step 0 route explain --host 127.0.0.2
holds "real-socks"
fetch http node
fetch socks5h node
step 0 rule add --rule "IP-CIDR,127.0.0.3/32,REJECT,no-resolve" --position 0 --ttl 10m
step 0 temp list
holds "127.0.0.3/32"
step 0 mode set --mode global
step 2 mode set --mode sideways
# Global mode sends loopback and private addresses direct; the explanation
# says so too.
step 0 route explain --host 127.0.0.2
holds '"node": "DIRECT"'
fetch http direct
step 0 mode set --mode rule
fetch http node
step 0 sub update --name walk
mv "$work/subs/sub.yaml" "$work/subs/gone.yaml"
step 6 sub update --name walk
step 0 sub remove --name walk
step 3 sub remove --name walk
step 0 sub remove --name walk --if-exists
step 0 core stop

if ((fails > 0)); then
  echo "$fails step(s) failed; the service's log:"
  tail -30 "$work/daemon.log"
  exit 1
fi
echo "the walk passed"
