#!/usr/bin/env bash
# Whole-process benchmark of short connections on loopback.
#
# 64 concurrent clients (bench/socks_load.cc) each open a SOCKS5
# connection, fetch 1 KiB from nginx and close, in a loop for 10 s: first
# straight to nginx (the baseline), then through our core (ostrel_corerun,
# "mixed" inbound to "direct"), through a second core whose route starts
# with a sniff as the service's does, asked for "localhost" by name, then
# v2ray (socks inbound to freedom) and dante-server, one after another in
# the same run. Prints connections per
# second, p50/p99 time from connect to the last byte, and the proxy's CPU
# microseconds per connection (from /proc/<pid>/stat, children included).
#
#   bench/short_connections.sh [path/to/ostrel_corerun] [path/to/ostrel_socks_load]
#
# CLIENTS (64) and SECONDS_EACH (10) change the load. Needs nginx and
# python3; v2ray and danted are skipped when missing (and the targets that
# compare with v2ray with it).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
corerun="${1:-$root/build/release/internal/proxycore/corerun/ostrel_corerun}"
load="${2:-$root/build/release/bench/ostrel_socks_load}"
[[ -x "$corerun" ]] || { echo "no ostrel_corerun at $corerun" >&2; exit 1; }
[[ -x "$load" ]] || { echo "no ostrel_socks_load at $load" >&2; exit 1; }
clients="${CLIENTS:-64}"
seconds="${SECONDS_EACH:-10}"

ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
scratch_folder

serve_1k_file

# --- the proxies ---
mkdir "$work/sniffing"
start_core "$work/sniffing" "$corerun" '[{"action": "sniff"}]'
sniff_port="$core_port" sniff_pid="$core_pid"
start_core "$work" "$corerun"
start_v2ray_socks "$work"
start_dante "$work"

hz="$(getconf CLK_TCK)"
declare -A rate p50 p99 cpu
run() {  # name pid socks-port ("" for none) [host asked for by name]
  local name="$1" pid="$2" port="$3" before=0 after=0 out
  local args=(--target "127.0.0.1:$web_port" --path /1k.bin --clients "$clients" --seconds "$seconds")
  [[ -n "$port" ]] && args+=(--socks "127.0.0.1:$port")
  [[ -n "${4:-}" ]] && args+=(--name "$4")
  [[ -n "$pid" ]] && before="$(proc_ticks "$pid")"
  out="$("$load" "${args[@]}")" || { echo "$name: no connection finished" >&2; return 0; }
  [[ -n "$pid" ]] && after="$(proc_ticks "$pid")"
  # conns N errors N seconds S rate R p50_us T p99_us T
  local conns errors r a b
  read -r _ conns _ errors _ _ _ r _ a _ b <<<"$out"
  rate[$name]="$r"
  p50[$name]="$a"
  p99[$name]="$b"
  if [[ -n "$pid" ]]; then
    cpu[$name]="$(awk -v t=$((after - before)) -v hz="$hz" -v n="$conns" 'BEGIN{printf "%.0f", t/hz*1e6/n}')"
  fi
  if (( errors > 0 )); then echo "$name: $errors failed connections" >&2; fi
}

# A short first run warms nginx up; it is not counted.
"$load" --target "127.0.0.1:$web_port" --path /1k.bin --clients "$clients" --seconds 1 >/dev/null
run direct "" ""
run "ostrel socks5" "$core_pid" "$core_port"
run "ostrel by name" "$sniff_pid" "$sniff_port" localhost
if [[ -n "$v2ray_pid" ]]; then run "v2ray socks" "$v2ray_pid" "$v2ray_port"; fi
if [[ -n "$dante_pid" ]]; then run "dante socks" "$dante_pid" "$dante_port"; fi

printf '\n%-16s %10s %9s %9s %14s   (%d clients, %d s each, 1 KiB per connection)\n' \
  "short conns" "conns/s" "p50 ms" "p99 ms" "CPU us/conn" "$clients" "$seconds"
for name in direct "ostrel socks5" "ostrel by name" "v2ray socks" "dante socks"; do
  [[ -n "${rate[$name]:-}" ]] || continue
  awk -v n="$name" -v r="${rate[$name]}" -v a="${p50[$name]}" -v b="${p99[$name]}" -v c="${cpu[$name]:--}" \
    'BEGIN{printf "%-16s %10.0f %9.2f %9.2f %14s\n", n, r, a/1000, b/1000, c}'
done

echo
verdict() {  # text ok
  if [[ "$2" == 1 ]]; then echo "PASS $1"; else echo "FAIL $1"; fi
}
if [[ -n "${rate[v2ray socks]:-}" && -n "${rate[ostrel socks5]:-}" ]]; then
  ours="${rate[ostrel socks5]}" theirs="${rate[v2ray socks]}"
  ok="$(awk -v a="$ours" -v b="$theirs" 'BEGIN{print (a >= 1.5*b)}')"
  verdict "ostrel short conns/s >= 1.5x v2ray's ($(awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "%.2fx", a/b}'))" "$ok"
  ours="${cpu[ostrel socks5]}" theirs="${cpu[v2ray socks]}"
  ok="$(awk -v a="$ours" -v b="$theirs" 'BEGIN{print (a <= b/2)}')"
  verdict "ostrel CPU per conn <= half of v2ray's ($(awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "%.2fx", a/b}'))" "$ok"
fi
