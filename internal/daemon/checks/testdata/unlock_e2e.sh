#!/usr/bin/env bash
# Service checks end to end through the shipped program, in a network
# namespace of its own (nothing leaves it): nginx serves four "services"
# over https with a test CA on 127.0.0.1:443 under public-looking names
# (a private /etc/hosts in the namespace), two microsocks nodes leave from
# 127.0.0.2 and 127.0.0.3, and nginx answers by that source address. The
# check list comes through `ostrel unlock update`; the checks run through
# `ostrel node unlock`, the results survive a restart, and what is due
# follows the service's clock.
#
#   unlock_e2e.sh OSTREL_BINARY
set -euo pipefail
ostrel="$(realpath "$1")"
for p in nginx microsocks openssl unshare ip script; do
  command -v "$p" >/dev/null || { echo "skipped: $p missing"; exit 0; }
done
if [[ "${OSTREL_IN_NS:-}" != 1 ]]; then
  unshare -rnm true 2>/dev/null || { echo "skipped: no user and network namespaces here"; exit 0; }
  exec env OSTREL_IN_NS=1 unshare -rnm --propagation private bash "$0" "$@"
fi

dir="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
ip link set lo up
names="www.streamy.com www.busy.com www.slowsite.com www.blocky.com lists.streamy.com"
printf '127.0.0.1 localhost %s\n' "$names" > "$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts

# A test CA and a certificate for every name.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
san=$(printf 'DNS:%s,' $names); san=${san%,}
openssl req -newkey rsa:2048 -nodes -subj /CN=www.streamy.com -keyout "$dir/site.key" -out "$dir/site.csr" 2>/dev/null
openssl x509 -req -in "$dir/site.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=%s\n' "$san") -out "$dir/site.pem" 2>/dev/null

mkdir -p "$dir/www" "$dir/logs"
head -c 4000 /dev/zero | tr '\0' 'x' > "$dir/www/slow.html"
cat > "$dir/www/list.yaml" <<'YAML'
version: 1
targets:
  - id: streamy
    name: Streamy
    category: streaming
    steps:
      - request: {url: "https://www.streamy.com/title"}
        rules:
          - {status: [200], header: {name: X-Country, pattern: "^[A-Z]{3}$"}, result: available,
             region: {from: header, name: X-Country, pattern: "(.+)"}}
  - id: blocky
    name: Blocky
    category: ai
    steps:
      - request: {url: "https://www.blocky.com/"}
        rules:
          - {status: [403], result: blocked}
          - {status: [200], body: "welcome", result: available}
  - id: busy
    name: Busy
    category: other
    steps:
      - request: {url: "https://www.busy.com/"}
        rules: [{status: [200], result: available}]
  - id: slowsite
    name: Slow site
    category: other
    steps:
      - request: {url: "https://www.slowsite.com/slow.html", max_body: 4000}
        rules: [{status: [200], result: available}]
YAML
cp "$dir/www/list.yaml" "$dir/www/via-only.yaml"
cat > "$dir/nginx.conf" <<NGINX
master_process off;
user root root;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events {}
http {
  access_log $dir/logs/access.log;
  client_body_temp_path $dir/logs; proxy_temp_path $dir/logs; fastcgi_temp_path $dir/logs;
  uwsgi_temp_path $dir/logs; scgi_temp_path $dir/logs;
  map \$remote_addr \$country { 127.0.0.2 JPN; default USA; }
  ssl_certificate $dir/site.pem;
  ssl_certificate_key $dir/site.key;
  server { listen 127.0.0.1:443 ssl; server_name www.streamy.com lists.streamy.com; root $dir/www;
           location = /title { add_header X-Country \$country; return 200 "a title"; }
           location = /via-only.yaml { if (\$remote_addr != 127.0.0.2) { return 404; } } }
  server { listen 127.0.0.1:443 ssl; server_name www.blocky.com;
           location / { if (\$remote_addr = 127.0.0.3) { return 403; } return 200 "welcome"; } }
  server { listen 127.0.0.1:443 ssl; server_name www.busy.com; location / { return 429; } }
  server { listen 127.0.0.1:443 ssl; server_name www.slowsite.com; root $dir/www; limit_rate 100; }
}
NGINX
nginx -c "$dir/nginx.conf" -p "$dir" -g 'daemon off;' & pids+=($!)
microsocks -i 127.0.0.1 -p 1081 -b 127.0.0.2 >/dev/null 2>&1 & pids+=($!)
microsocks -i 127.0.0.1 -p 1082 -b 127.0.0.3 >/dev/null 2>&1 & pids+=($!)

home="$dir/home"
mkdir -m 700 "$home"
cat > "$home/profile.yaml" <<'YAML'
mode: rule
listen: 127.0.0.1:17890
proxies:
  - {name: Tokyo, type: socks, server: 127.0.0.1, port: 1081}
  - {name: Dallas, type: socks, server: 127.0.0.1, port: 1082}
groups:
  - {name: Proxy, type: select, proxies: [Tokyo, Dallas]}
rules: ["MATCH,Proxy"]
YAML
# The text layouts are for a terminal: each command runs on a pseudo-terminal.
run() {
  echo "\$ ostrel $*" >&2
  script -qec "$(printf '%q ' "$ostrel" --home "$home" "$@")" /dev/null | tr -d '\r'
}
start_daemon() {
  SSL_CERT_FILE="$dir/ca.pem" "$ostrel" --home "$home" daemon run --addr 127.0.0.1:17900 \
    >"$dir/logs/daemon.log" 2>&1 & daemon=$!
  pids+=("$daemon")
  for _ in $(seq 100); do "$ostrel" --home "$home" status >/dev/null 2>&1 && return 0; sleep 0.1; done
  cat "$dir/logs/daemon.log"; return 1
}
expect() { grep -qF -- "$1" <<<"$2" || { echo "FAIL: expected \"$1\""; exit 1; }; }

start_daemon
run core start >/dev/null
out=$(run unlock list); echo "$out"; expect "list: built in" "$out"
out=$(run unlock update --url https://lists.streamy.com/list.yaml); echo "$out"
expect "switched to the list from https://lists.streamy.com/… (4 services: streamy, blocky, busy, slowsite)" "$out"
out=$(run node unlock --dry-run || true); echo "$out"
expect "would check Dallas: streamy, blocky, busy, slowsite" "$out"
started=$(date +%s)
out=$(run node unlock); echo "$out"
took=$(( $(date +%s) - started ))
expect "Tokyo: blocky · busy ! rate_limited · slowsite ! timeout · streamy JP" "$out"
expect "Dallas: blocky ✗ · busy ! rate_limited · slowsite ! timeout · streamy US" "$out"
expect "asked to slow down: busy (try again later)" "$out"
echo "(the check took ${took} s; the slow site is cut at 10 s)"
[[ $took -ge 10 ]] || { echo "FAIL: finished before the 10 s time limit"; exit 1; }

# A list the direct download cannot get (404) comes on the second attempt,
# through Ostrel's own listener and the node Tokyo.
out=$(run unlock update --url https://lists.streamy.com/via-only.yaml); echo "$out"
expect "unchanged: the list from https://lists.streamy.com/… (4 services" "$out"
grep -q '^127.0.0.1 .*"GET /via-only.yaml HTTP/1.1" 404' "$dir/logs/access.log" || { echo "FAIL: no direct attempt"; exit 1; }
grep -q '^127.0.0.2 .*"GET /via-only.yaml HTTP/1.1" 200' "$dir/logs/access.log" || { echo "FAIL: no attempt via the node"; exit 1; }

kill "$daemon"; wait "$daemon" 2>/dev/null || true
start_daemon
out=$(run unlock list); echo "$out"
expect "Tokyo: streamy JP · blocky · busy ! rate_limited · slowsite ! timeout" "$out"
expect "list: https://lists.streamy.com/…" "$out"
# Right after the run nothing is due, not even the errors; forcing changes nothing within 10 minutes.
out=$(run node unlock --force --dry-run || true); echo "$out"
expect "nothing to check: every result is recent" "$out"
expect "8 results reused" "$out"
echo "PASS"
