#!/usr/bin/env bash
# `ostrel sub add` of a large subscription through the program, with and
# without nodes the engine refuses.
#
# Two runs, each on a fresh data folder with `daemon run` and the engine
# started: a generated Clash body of 5,000 shadowsocks nodes served by
# nginx on loopback, once as it is and once with 2% of them (100) vless
# nodes with a vision flow over no TLS, which the engine refuses one by one
# and the compiler stands in for. Times the add (wall, median of
# SUB_BENCH_RUNS adds, each into its own data folder) and reads the
# service's resident memory after each. Targets: every add succeeds and
# names each refused node; with refused nodes the wall time and the RSS
# are within 10% of the body without. Prints PASS or FAIL per target.
#
#   bench/sub_refused.sh [path/to/ostrel]
#
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
ostrel="$(realpath "${1:-build/release/cmd/ostrel/ostrel}")"
runs="${SUB_BENCH_RUNS:-3}"
nodes=5000
refused=$((nodes / 50))

scratch_folder
web_port="$(free_port)"
mkdir -p "$work/www"
python3 - "$work/www" "$nodes" "$refused" <<'EOF'
import os, sys
www, total, refused = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
every = total // refused
def body(with_refused):
    lines = ["proxies:"]
    names = []
    for i in range(total):
        name = "N%04d" % i
        names.append(name)
        if with_refused and i % every == every - 1:
            lines.append('  - {name: "%s", type: vless, server: 127.0.0.1, port: %d, '
                         'uuid: 8e1d7d3c-4b2a-4c55-9d0e-%012x, flow: xtls-rprx-vision, network: tcp}'
                         % (name, 20000 + i % 20000, i))
        else:
            lines.append('  - {name: "%s", type: ss, server: 127.0.0.1, port: %d, cipher: aes-256-gcm, '
                         'password: "pw-%d"}' % (name, 20000 + i % 20000, i))
    return "\n".join(lines) + "\n"
open(os.path.join(www, "clean.yaml"), "w").write(body(False))
open(os.path.join(www, "refused.yaml"), "w").write(body(True))
EOF
write_nginx_conf "$work/www" "$web_port"
nginx -c "$work/www/nginx/nginx.conf" -p "$work/www/nginx" -g 'daemon off;' &
pids+=($!)
wait_port "$web_port"

# One add into a fresh folder: "<wall ms> <rss kB> <refused nodes named>".
add_once() {  # body name
  local home="$work/home-$1-$2" api listen browser pid
  mkdir -m 700 "$home"
  api="$(free_port)"
  listen="$(free_port)"
  browser="$(free_port)"
  printf 'mode: rule\nlisten: 127.0.0.1:%s\nbrowser_listen: 127.0.0.1:%s\n' "$listen" "$browser" >"$home/profile.yaml"
  printf 'groups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\nrules:\n  - MATCH,Proxy\n' >>"$home/profile.yaml"
  "$ostrel" --home "$home" daemon run --addr "127.0.0.1:$api" >"$home/daemon.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do
    "$ostrel" --home "$home" --json status >/dev/null 2>&1 && break
    sleep 0.05
  done
  "$ostrel" --home "$home" core start >/dev/null
  python3 - "$ostrel" "$home" "http://127.0.0.1:$web_port/$1.yaml" "$pid" <<'EOF'
import json, subprocess, sys, time
ostrel, home, url, pid = sys.argv[1:5]
t0 = time.monotonic()
r = subprocess.run([ostrel, "--home", home, "--json", "sub", "add", "--name", "big", "--url", url,
                    "--group", "Proxy"], capture_output=True, text=True)
took = (time.monotonic() - t0) * 1000
if r.returncode != 0:
    print("failed", file=sys.stderr)
    print(r.stdout + r.stderr, file=sys.stderr)
    sys.exit(1)
named = sum(1 for w in json.loads(r.stdout).get("warnings", []) if "the engine cannot run it" in w)
rss = 0
for line in open("/proc/%s/status" % pid):
    if line.startswith("VmRSS:"):
        rss = int(line.split()[1])
print("%.1f %d %d" % (took, rss, named))
EOF
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
}

declare -A wall rss named
for body in clean refused; do
  samples=()
  for r in $(seq 1 "$runs"); do samples+=("$(add_once "$body" "$r")"); done
  read -r wall[$body] rss[$body] named[$body] < <(printf '%s\n' "${samples[@]}" | python3 -c '
import statistics, sys
rows = [l.split() for l in sys.stdin if l.strip()]
print("%.1f %d %d" % (statistics.median(float(r[0]) for r in rows),
                      statistics.median(int(r[1]) for r in rows), min(int(r[2]) for r in rows)))')
done

status=0
verdict() {  # ok text
  if [[ "$1" == 1 ]]; then echo "PASS $2"; else echo "FAIL $2"; status=1; fi
}
within() { python3 -c 'import sys; print(1 if float(sys.argv[1]) <= float(sys.argv[2]) * 1.10 else 0)' "$1" "$2"; }

printf 'sub add of %d nodes, none refused: wall %s ms (median of %d), service RSS after %s kB\n' \
  "$nodes" "${wall[clean]}" "$runs" "${rss[clean]}"
printf 'sub add of %d nodes, %d refused:   wall %s ms (median of %d), service RSS after %s kB, %s named\n' \
  "$nodes" "$refused" "${wall[refused]}" "$runs" "${rss[refused]}" "${named[refused]}"
verdict "$([[ "${named[refused]}" == "$refused" && "${named[clean]}" == 0 ]] && echo 1 || echo 0)" \
  "every refused node named in the answer, none in the clean body's"
verdict "$(within "${wall[refused]}" "${wall[clean]}")" "wall time with refused nodes within 10%"
verdict "$(within "${rss[refused]}" "${rss[clean]}")" "service RSS with refused nodes within 10%"
exit "$status"
