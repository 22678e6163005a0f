#!/usr/bin/env bash
# The latency of "GET /v1/status" while clients add rules, on loopback.
#
# Runs the service as bench/api_throughput.sh does (starter profile, engine
# running, the API served), or `ostrel daemon run` with its engine started
# when the program given is the ostrel binary, and, for 10 s, has 8
# connections post "POST /v1/rules/add" back to back while 64 more
# connections read "GET /v1/status" (concurrent reads share one status
# reading, so more readers give more samples, not more work). Every add is a real change:
# each wrk thread cycles through 16 sites of its own and switches their
# policy between DIRECT and REJECT every round, so a line of the same site
# is replaced, the profile stays the same size and the engine reloads each
# time. Prints the status reads' p50 and p99 (and how many were answered)
# beside those of the same reads with no adds, the ratio of the two p99s
# (the reads beside writers over the reads alone), the reads per second of
# both, and the adds per second with their p50 and p99. It checks no
# target: its figures are for comparing one tree with another.
#
#   bench/status_under_adds.sh [path/to/ostrel_api_server | path/to/ostrel]
#
# API_BENCH_SECONDS, API_BENCH_ADDERS (8) and API_BENCH_READERS (64) change
# the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
server="${1:-build/release/bench/ostrel_api_server}"
adders="${API_BENCH_ADDERS:-8}"
readers="${API_BENCH_READERS:-64}"
secs="${API_BENCH_SECONDS:-10}"

scratch_folder
dir="$work"

mkdir -m 700 "$dir/home"
api_port="$(free_port)"
if [[ "$(basename "$server")" == ostrel ]]; then
  start_daemon_run "$server" "$dir/home" "$api_port" "$dir/server.log"
  "$server" --home "$dir/home" --json core start >/dev/null
else
  start_api_server "$server" "$dir/home" "$api_port" "$dir/server.log"
fi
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
non2xx() { awk '/Non-2xx/ {print $NF}' "$1"; }

load "$dir/alone.txt" "$readers" "$url/v1/status"
load "$dir/adds.txt" "$adders" "$url/v1/rules/add" -s "$dir/add.lua" &
adds_pid=$!
pids+=($adds_pid)
load "$dir/status.txt" "$readers" "$url/v1/status"
wait "$adds_pid"

status=0
printf 'GET /v1/status alone (%s connection(s), %ss):              p50 %s ms, p99 %s ms, %s reads/s\n' \
  "$readers" "$secs" "$(wrk_pct_ms "$dir/alone.txt" 50)" "$(wrk_pct_ms "$dir/alone.txt" 99)" "$(rps "$dir/alone.txt")"
printf 'GET /v1/status while %s clients add rules:                p50 %s ms, p99 %s ms, %s reads/s\n' \
  "$adders" "$(wrk_pct_ms "$dir/status.txt" 50)" "$(wrk_pct_ms "$dir/status.txt" 99)" "$(rps "$dir/status.txt")"
printf 'p99 beside writers / alone:                                 %.2fx\n' \
  "$(awk -v a="$(wrk_pct_ms "$dir/alone.txt" 99)" -v b="$(wrk_pct_ms "$dir/status.txt" 99)" 'BEGIN { print (a > 0 ? b / a : 0) }')"
printf 'POST /v1/rules/add from %s clients:                       %s adds/s, p50 %s ms, p99 %s ms\n' \
  "$adders" "$(rps "$dir/adds.txt")" "$(wrk_pct_ms "$dir/adds.txt" 50)" "$(wrk_pct_ms "$dir/adds.txt" 99)"
for f in alone status adds; do
  if [[ -n "$(non2xx "$dir/$f.txt")" ]]; then
    echo "FAIL $f: $(non2xx "$dir/$f.txt") answers were not 2xx"
    status=1
  fi
done
exit "$status"
