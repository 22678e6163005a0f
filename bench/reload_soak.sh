#!/usr/bin/env bash
# Soak of the service under reloads: `ostrel daemon run` on a scratch data
# folder, its engine's mixed port carrying short connections at full rate
# (bench/socks_load.cc: SOCKS5, 1 KiB from nginx, close, in a loop) while a
# rule is added or removed every 10 s, each edit a reload of the engine.
# Every 30 s it prints the service's descriptors, its RSS and the mixed
# port's sockets (established and CLOSE-WAIT); 5 s after the load it takes
# the idle figures again.
#
#   bench/reload_soak.sh [path/to/ostrel] [path/to/ostrel_socks_load]
#
# SOAK_SECONDS (600), EDIT_EVERY (10), SAMPLE_EVERY (30) and CLIENTS (32)
# change the run. PASS when flat: after the load the descriptors are back
# to the idle count before it (at most 2 more), no socket of the mixed port
# is left, and the RSS of the last sample under load is within 15% of the
# first one's. Needs nginx and python3.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
ostrel="${1:-$root/build/release/cmd/ostrel/ostrel}"
load="${2:-$root/build/release/bench/ostrel_socks_load}"
[[ -x "$ostrel" ]] || { echo "no ostrel at $ostrel" >&2; exit 1; }
[[ -x "$load" ]] || { echo "no ostrel_socks_load at $load" >&2; exit 1; }
soak="${SOAK_SECONDS:-600}"
edit_every="${EDIT_EVERY:-10}"
sample_every="${SAMPLE_EVERY:-30}"
clients="${CLIENTS:-32}"

ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
scratch_folder

serve_1k_file

# --- the service and its engine ---
home="$work/home"
mkdir -m 700 "$home"
api_port="$(free_port)"
mixed_port="$(free_port)"
cat >"$home/profile.yaml" <<EOF
mode: rule
listen: 127.0.0.1:$mixed_port
browser_listen: 127.0.0.1:$(free_port)
rules:
  - MATCH,DIRECT
EOF
os() { "$ostrel" --home "$home" "$@"; }
start daemon "$ostrel" --home "$home" daemon run --addr "127.0.0.1:$api_port"
daemon_pid=$started
wait_port "$api_port"
os core start >/dev/null
wait_port "$mixed_port"

descriptors() { find "/proc/$daemon_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
rss_mib() { awk '/^VmRSS:/{printf "%.1f", $2/1024}' "/proc/$daemon_pid/status"; }
# "established close-wait" of the sockets whose local port is the mixed port.
port_sockets() {
  awk -v port="$(printf '%04X' "$mixed_port")" '
    FNR > 1 { split($2, a, ":"); if (a[2] == port) { if ($4 == "01") e++; if ($4 == "08") w++ } }
    END { printf "%d %d", e, w }' /proc/net/tcp /proc/net/tcp6
}
sample() {  # label
  local sockets
  sockets="$(port_sockets)"
  printf '%-8s %6s %8s %10s %12s %8s\n' "$1" "$(descriptors)" "$(rss_mib)" "${sockets% *}" "${sockets#* }" "$edits"
}

edits=0
sleep 1
idle_fds="$(descriptors)"
printf '%-8s %6s %8s %10s %12s %8s   (%d clients, %d s, an edit every %d s)\n' \
  "t" "fds" "RSS MiB" "conns" "close-wait" "edits" "$clients" "$soak" "$edit_every"
sample idle

"$load" --target "127.0.0.1:$web_port" --path /1k.bin --socks "127.0.0.1:$mixed_port" --clients "$clients" \
  --seconds "$soak" >"$work/load.out" 2>&1 &
load_pid=$!
pids+=("$load_pid")

began=$SECONDS
next_edit=$edit_every
next_sample=$sample_every
first_rss="" last_rss=""
while (( SECONDS - began < soak )); do
  sleep 1
  t=$((SECONDS - began))
  if (( t >= next_edit )); then
    rule="DOMAIN,soak-$((edits / 2)).test,DIRECT"
    if (( edits % 2 == 0 )); then
      os rule add --rule "$rule" --position 0 >/dev/null
    else
      os rule remove --rule "$rule" >/dev/null
    fi
    edits=$((edits + 1))
    next_edit=$((next_edit + edit_every))
  fi
  if (( t >= next_sample )); then
    sample "${t}s"
    last_rss="$(rss_mib)"
    [[ -n "$first_rss" ]] || first_rss="$last_rss"
    next_sample=$((next_sample + sample_every))
  fi
done
wait "$load_pid" || true
sleep 5
sample after
read -r _ conns _ errors _ _ _ rate _ <<<"$(cat "$work/load.out")" || true
echo "load: ${conns:-0} connections, ${errors:-?} failed, ${rate:-?} conns/s"

after_fds="$(descriptors)"
read -r est wait_close <<<"$(port_sockets)"
[[ -n "$first_rss" ]] || first_rss="$(rss_mib)" last_rss="$first_rss"
flat_fds=$(( after_fds <= idle_fds + 2 ))
flat_sockets=$(( est == 0 && wait_close == 0 ))
flat_rss="$(awk -v a="$first_rss" -v b="$last_rss" 'BEGIN{print (b <= a * 1.15)}')"
echo
figures="descriptors $idle_fds idle, $after_fds after; mixed-port sockets $est established, $wait_close"
figures+=" in CLOSE-WAIT; RSS $first_rss -> $last_rss MiB"
if (( flat_fds && flat_sockets && flat_rss )); then
  echo "PASS flat: $figures"
else
  echo "FAIL not flat: $figures"
  exit 1
fi
