#!/usr/bin/env bash
# API server benchmark on loopback.
#
# Runs the service (data-folder lock, the service on its starter profile,
# engine running, the API served) and loads "GET /v1/status" with the token
# through wrk, 64 connections for 10 s; in the same run nginx serves a
# static file holding the same bytes under the same load. Prints requests
# per second and the 99th-percentile latency of both, and PASS or FAIL for
# the targets: p99 under 5 ms, at least 0.25 times nginx's requests per
# second.
#
#   bench/api_throughput.sh [path/to/ostrel_api_server]
#
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
server="${1:-build/release/bench/ostrel_api_server}"
conns="${API_BENCH_CONNECTIONS:-64}"
secs="${API_BENCH_SECONDS:-10}"

dir="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -m 700 "$dir/home" "$dir/www"
api_port="$(free_port)"
start_api_server "$server" "$dir/home" "$api_port" "$dir/server.log"
auth="Authorization: Bearer $token"
curl -sS -H "$auth" "http://127.0.0.1:$api_port/v1/status" >"$dir/www/status.json"

nginx_port="$(free_port)"
write_nginx_conf "$dir/www" "$nginx_port"
nginx -c "$dir/www/nginx/nginx.conf" -p "$dir/www/nginx" -g 'daemon off;' &
pids+=($!)
wait_port "$nginx_port"

load() {  # out url [header]
  local out="$1" url="$2"
  shift 2
  wrk -t 4 -c "$conns" -d "${secs}s" --latency "$@" "$url" >"$out"
}
load "$dir/api.txt" "http://127.0.0.1:$api_port/v1/status" -H "$auth"
load "$dir/nginx.txt" "http://127.0.0.1:$nginx_port/status.json"

rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
non2xx() { awk '/Non-2xx/ {print $NF}' "$1"; }

api_rps="$(rps "$dir/api.txt")"
nginx_rps="$(rps "$dir/nginx.txt")"
api_p99="$(wrk_pct_ms "$dir/api.txt" 99)"
nginx_p99="$(wrk_pct_ms "$dir/nginx.txt" 99)"
bad="$(non2xx "$dir/api.txt")"
bytes="$(wc -c <"$dir/www/status.json")"

status=0
printf 'API GET /v1/status (%s bytes, %s connections, %ss): %s req/s, p99 %s ms\n' \
  "$bytes" "$conns" "$secs" "$api_rps" "$api_p99"
printf 'nginx, the same bytes as a static file:           %s req/s, p99 %s ms\n' "$nginx_rps" "$nginx_p99"
if [[ -n "$bad" ]]; then
  echo "FAIL api answers: $bad were not 2xx"
  status=1
fi
if awk -v p="$api_p99" 'BEGIN { exit !(p < 5) }'; then
  echo "PASS api p99 $api_p99 ms < 5 ms"
else
  echo "FAIL api p99 $api_p99 ms >= 5 ms"
  status=1
fi
ratio="$(awk -v a="$api_rps" -v n="$nginx_rps" 'BEGIN { printf "%.2f", a / n }')"
if awk -v r="$ratio" 'BEGIN { exit !(r >= 0.25) }'; then
  echo "PASS api/nginx requests per second $ratio >= 0.25"
else
  echo "FAIL api/nginx requests per second $ratio < 0.25"
  status=1
fi
exit "$status"
