#!/usr/bin/env bash
# Command-line benchmark against a running service on loopback.
#
# In one run, with hyperfine:
#   - `ostrel --home H --json status` against curl of "GET /v1/status" with
#     the token: target a mean under 30 ms and at most twice curl's;
#   - `ostrel --help`: target a mean under 5 ms (`/bin/true` is printed as
#     the floor of starting any program);
# and, timed here: from spawning `ostrel daemon run` to its first answered
# status, the median of 10 starts: target under 300 ms. Prints PASS or FAIL
# per target.
#
#   bench/cli.sh [path/to/ostrel]
#
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
ostrel="$(realpath "${1:-build/release/cmd/ostrel/ostrel}")"
runs="${CLI_BENCH_RUNS:-50}"

dir="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

api_port="$(free_port)"
start_daemon_run "$ostrel" "$dir/home" "$api_port" "$dir/daemon.log"
printf 'Authorization: Bearer %s\n' "$token" >"$dir/auth"

hyperfine -N --warmup 5 --runs "$runs" --export-json "$dir/times.json" \
  -n "ostrel --json status" "$ostrel --home $dir/home --json status" \
  -n "curl GET /v1/status" "curl -sS -o /dev/null -H @$dir/auth http://127.0.0.1:$api_port/v1/status" \
  -n "ostrel --help" "$ostrel --help" \
  -n "/bin/true" "/bin/true" >"$dir/hyperfine.txt"

# Starts of `daemon run` on a second folder (its profile written by a first
# start that is not counted), each stopped with an interrupt.
python3 - "$ostrel" "$dir/start" >"$dir/start.txt" <<'EOF'
import json, os, signal, socket, statistics, subprocess, sys, time, urllib.request

ostrel, home = sys.argv[1], sys.argv[2]
os.makedirs(home, mode=0o700, exist_ok=True)

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def start_once():
    addr = "127.0.0.1:%d" % free_port()
    t0 = time.monotonic()
    p = subprocess.Popen([ostrel, "--home", home, "daemon", "run", "--addr", addr],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = None
    while time.monotonic() - t0 < 20 and p.poll() is None:
        try:
            with open(os.path.join(home, "daemon.json")) as f:
                token = json.load(f)["token"]
            req = urllib.request.Request("http://%s/v1/status" % addr,
                                         headers={"Authorization": "Bearer " + token})
            with urllib.request.urlopen(req, timeout=1) as r:
                if r.status == 200:
                    took = time.monotonic() - t0
                    break
        except Exception:
            time.sleep(0.002)
    p.send_signal(signal.SIGINT)
    p.wait(timeout=30)
    return took

start_once()
times = [start_once() for _ in range(10)]
if any(t is None for t in times):
    print("failed")
else:
    print("%.1f" % (statistics.median(times) * 1000))
EOF

mean_ms() {  # command name
  python3 -c '
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    if r["command"] == sys.argv[2]:
        print("%.2f" % (r["mean"] * 1000))
' "$dir/times.json" "$1"
}
status_ms="$(mean_ms "ostrel --json status")"
curl_ms="$(mean_ms "curl GET /v1/status")"
help_ms="$(mean_ms "ostrel --help")"
true_ms="$(mean_ms "/bin/true")"
start_ms="$(cat "$dir/start.txt")"

status=0
verdict() {  # ok text
  if [[ "$1" == 1 ]]; then echo "PASS $2"; else echo "FAIL $2"; status=1; fi
}
lt() { python3 -c 'import sys; print(1 if float(sys.argv[1]) < float(sys.argv[2]) else 0)' "$1" "$2"; }
le() { python3 -c 'import sys; print(1 if float(sys.argv[1]) <= float(sys.argv[2]) else 0)' "$1" "$2"; }
ratio="$(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$status_ms" "$curl_ms")"

printf 'ostrel --home H --json status: mean %s ms; curl GET /v1/status: mean %s ms (%sx curl)\n' \
  "$status_ms" "$curl_ms" "$ratio"
printf 'ostrel --help: mean %s ms; /bin/true (floor): mean %s ms\n' "$help_ms" "$true_ms"
printf 'daemon run to its first answered status: median of 10 starts %s ms\n' "$start_ms"
verdict "$(lt "$status_ms" 30)" "--json status mean under 30 ms"
verdict "$(le "$ratio" 2)" "--json status at most 2x curl"
verdict "$(lt "$help_ms" 5)" "--help mean under 5 ms"
if [[ "$start_ms" == failed ]]; then
  verdict 0 "daemon run answered in every start"
else
  verdict "$(lt "$start_ms" 300)" "daemon run to first status under 300 ms"
fi
exit "$status"
