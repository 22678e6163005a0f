#!/usr/bin/env bash
# The latency of "GET /v1/status" while clients add rules, on loopback.
#
# Runs the service as bench/api_throughput.sh does (starter profile, engine
# running, the API served) and, for 10 s, has 64 connections post
# "POST /v1/rules/add" back to back while 8 more connections read
# "GET /v1/status" (concurrent reads share one status reading, so more
# readers give more samples, not more work). Every add is a real change:
# each wrk thread cycles through 16 sites of its own and switches their
# policy between DIRECT and REJECT every round, so a line of the same site
# is replaced, the profile stays the same size and the engine reloads each
# time. Prints the status reads' p50 and p99 (and how many were answered)
# beside those of the same reads with no adds, and the adds per second with
# their p50 and p99. It checks no target: its figures are for comparing one
# tree with another.
#
#   bench/status_under_adds.sh [path/to/ostrel_api_server]
#
# API_BENCH_SECONDS, API_BENCH_ADDERS (64) and API_BENCH_READERS (8) change
# the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
server="${1:-build/release/bench/ostrel_api_server}"
adders="${API_BENCH_ADDERS:-64}"
readers="${API_BENCH_READERS:-8}"
secs="${API_BENCH_SECONDS:-10}"

scratch_folder
dir="$work"

mkdir -m 700 "$dir/home"
api_port="$(free_port)"
start_api_server "$server" "$dir/home" "$api_port" "$dir/server.log"
auth="Authorization: Bearer $token"
url="http://127.0.0.1:$api_port"

# Each wrk thread numbers its connections' requests; the site and the
# policy follow from the count.
cat >"$dir/add.lua" <<'EOF'
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
function init(args)
  n = 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end
function request()
  n = n + 1
  local policy = (math.floor(n / 16) % 2 == 0) and "DIRECT" or "REJECT"
  local line = string.format("DOMAIN-SUFFIX,t%d-s%d.bench.test,%s", id, n % 16, policy)
  return wrk.format(nil, "/v1/rules/add", nil, '{"rule":"' .. line .. '","position":0}')
end
EOF

load() {  # out connections url [wrk options]
  local out="$1" conns="$2" target="$3"
  shift 3
  wrk -t "$(( conns < 4 ? conns : 4 ))" -c "$conns" -d "${secs}s" --timeout 60s --latency -H "$auth" "$@" "$target" >"$out"
}

rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
count() { awk '/requests in/ {print $1}' "$1"; }
non2xx() { awk '/Non-2xx/ {print $NF}' "$1"; }

load "$dir/alone.txt" "$readers" "$url/v1/status"
load "$dir/adds.txt" "$adders" "$url/v1/rules/add" -s "$dir/add.lua" &
adds_pid=$!
pids+=($adds_pid)
load "$dir/status.txt" "$readers" "$url/v1/status"
wait "$adds_pid"

status=0
printf 'GET /v1/status alone (%s connection(s), %ss):              p50 %s ms, p99 %s ms\n' \
  "$readers" "$secs" "$(wrk_pct_ms "$dir/alone.txt" 50)" "$(wrk_pct_ms "$dir/alone.txt" 99)"
printf 'GET /v1/status while %s clients add rules:                p50 %s ms, p99 %s ms, %s reads\n' \
  "$adders" "$(wrk_pct_ms "$dir/status.txt" 50)" "$(wrk_pct_ms "$dir/status.txt" 99)" "$(count "$dir/status.txt")"
printf 'POST /v1/rules/add from %s clients:                       %s adds/s, p50 %s ms, p99 %s ms\n' \
  "$adders" "$(rps "$dir/adds.txt")" "$(wrk_pct_ms "$dir/adds.txt" 50)" "$(wrk_pct_ms "$dir/adds.txt" 99)"
for f in alone status adds; do
  if [[ -n "$(non2xx "$dir/$f.txt")" ]]; then
    echo "FAIL $f: $(non2xx "$dir/$f.txt") answers were not 2xx"
    status=1
  fi
done
exit "$status"
