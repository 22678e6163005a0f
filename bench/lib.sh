# Shell helpers shared by the whole-process benchmarks; sourced, not run.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$1)))"; then return 0; fi
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

cpu_ticks() {  # pid -> utime+stime in clock ticks
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# CPU of a proxy: its own ticks, children included (dante forks workers).
proc_ticks() {  # pid
  local total=0 p
  for p in $1 $(pgrep -P "$1" 2>/dev/null || true); do
    [[ -r /proc/$p/stat ]] && total=$((total + $(cpu_ticks "$p")))
  done
  echo "$total"
}

# A scratch folder $work for one run; it and every background program whose
# pid is in `pids` go when the script ends.
scratch_folder() {
  work="$(mktemp -d /tmp/ostrel-bench-XXXXXX)"
  chmod 755 "$work"
  pids=()
  trap stop_and_clean EXIT
}

stop_and_clean() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Starts the service program $1 (bench/api_server.cc) on a new data folder
# $2 with its API on 127.0.0.1:$3 and its output in $4, appends its pid to
# the caller's `pids`, waits for daemon.json and sets `token` to the API's
# bearer token.
start_api_server() {  # program home port log
  "$1" "$2" "127.0.0.1:$3" >"$4" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do [[ -s "$2/daemon.json" ]] && break; sleep 0.05; done
  if [[ ! -s "$2/daemon.json" ]]; then
    echo "the service did not start:" >&2
    cat "$4" >&2
    return 1
  fi
  token="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$2/daemon.json")"
}

# Starts `ostrel daemon run` ($1) on the data folder $2 (made 0700) with its
# API on 127.0.0.1:$3 and its output in $4, appends its pid to the caller's
# `pids`, waits for `status` to answer and sets `token` to the API's token.
start_daemon_run() {  # ostrel home port log
  mkdir -p -m 700 "$2"
  "$1" --home "$2" daemon run --addr "127.0.0.1:$3" >"$4" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do
    "$1" --home "$2" --json status >/dev/null 2>&1 && break
    sleep 0.05
  done
  if ! "$1" --home "$2" --json status >/dev/null 2>&1; then
    echo "the service did not start:" >&2
    cat "$4" >&2
    return 1
  fi
  token="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$2/daemon.json")"
}

# A line of wrk's latency distribution ("50", "99") in milliseconds.
wrk_pct_ms() {  # wrk-output percent
  awk -v want="$2%" '$1 == want {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000
    print v
  }' "$1"
}

# Writes $1/nginx/nginx.conf: nginx serving folder $1 on 127.0.0.1:$2. Run
# it with: nginx -c "$1/nginx/nginx.conf" -p "$1/nginx" -g 'daemon off;'
write_nginx_conf() {  # folder port
  mkdir -p "$1/nginx"
  cat >"$1/nginx/nginx.conf" <<EOF
worker_processes 1;
worker_rlimit_nofile 100000;
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log;
events { worker_connections 40000; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 600s;
  keepalive_requests 100000;
  client_body_temp_path $1/nginx;
  proxy_temp_path $1/nginx;
  fastcgi_temp_path $1/nginx;
  uwsgi_temp_path $1/nginx;
  scgi_temp_path $1/nginx;
  server {
    listen 127.0.0.1:$2;
    root $1;
  }
}
EOF
}

# The SOCKS5 proxies of the whole-process benchmarks, started in the
# background on free loopback ports, with their files in folder $1: our
# core ("mixed" inbound to "direct"), v2ray (socks inbound to freedom) and
# dante-server. Each sets <name>_port and <name>_pid and appends the pid to
# the caller's `pids`; a program that is missing leaves <name>_pid empty.
start_core() {  # folder corerun [route rules as JSON]
  core_port="$(free_port)"
  cat >"$1/core.json" <<EOF
{"log": {"level": "error"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $core_port}],
 "outbounds": [{"type": "direct", "tag": "DIRECT"}],
 "route": {"rules": ${3:-[]}, "final": "DIRECT"}}
EOF
  "$2" "$1/core.json" 2>"$1/core.log" &
  core_pid=$!
  pids+=("$core_pid")
  wait_port "$core_port"
}

start_v2ray_socks() {  # folder
  v2ray_pid=""
  command -v v2ray >/dev/null || return 0
  v2ray_port="$(free_port)"
  cat >"$1/v2ray.json" <<EOF
{"log": {"loglevel": "error"},
 "inbounds": [{"listen": "127.0.0.1", "port": $v2ray_port, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
  v2ray -config "$1/v2ray.json" >"$1/v2ray.log" 2>&1 &
  v2ray_pid=$!
  pids+=("$v2ray_pid")
  wait_port "$v2ray_port"
}

start_dante() {  # folder
  dante_pid=""
  command -v danted >/dev/null || return 0
  dante_port="$(free_port)"
  cat >"$1/danted.conf" <<EOF
logoutput: $1/danted.log
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }
EOF
  danted -f "$1/danted.conf" -N 1 -p "$1/danted.pid" >/dev/null 2>&1 &
  dante_pid=$!
  pids+=("$dante_pid")
  wait_port "$dante_port"
}

# Runs a command in the background with its output in $work/<log-name>.log;
# its pid goes to $started and to `pids`.
start() {  # log-name command...
  local name="$1"
  shift
  "$@" </dev/null >"$work/$name.log" 2>&1 &
  started=$!
  pids+=("$started")
}

# $work/1k.bin served by nginx on a free port ($web_port), with enough
# workers that the web server does not set the pace of short connections.
serve_1k_file() {
  head -c 1024 /dev/zero >"$work/1k.bin"
  web_port="$(free_port)"
  write_nginx_conf "$work" "$web_port"
  sed -i 's/^worker_processes 1;/worker_processes 4;/' "$work/nginx/nginx.conf"
  start nginx nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;'
  wait_port "$web_port"
}

# A file of $1 MiB served by nginx from $work ($url), and a certificate for
# proxy.test and 127.0.0.1 ($work/cert.pem, $work/key.pem).
serve_bench_file() {  # size-mib
  truncate -s "${1}M" "$work/file.bin"
  web_port="$(free_port)"
  write_nginx_conf "$work" "$web_port"
  start nginx nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;'
  wait_port "$web_port"
  url="http://127.0.0.1:$web_port/file.bin"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=proxy.test \
    -addext subjectAltName=DNS:proxy.test,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
}

# A trojan server (Debian's trojan) with password $1 in front of the file
# server of serve_bench_file, on a free port: $trojan_port, its pid in
# $trojan_pid.
start_trojan_server() {  # password
  trojan_port="$(free_port)"
  cat >"$work/trojan-server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $trojan_port,
 "remote_addr": "127.0.0.1", "remote_port": $web_port, "password": ["$1"], "log_level": 2,
 "ssl": {"cert": "$work/cert.pem", "key": "$work/key.pem"}}
JSON
  start trojan-server trojan -c "$work/trojan-server.json"
  trojan_pid=$started
  wait_port "$trojan_port"
}

# --- timed downloads, median of rounds, one process's CPU ---
# Each takes $work, $size_bytes, $size_mib and $rounds from the script;
# samples go to $work/samples/<name>, one line a round.

download_sample() {  # name pid url curl-args...: "MB/s CPU-s/GiB" of pid's CPU, or "fail ..."
  local name="$1" pid="$2" url="$3" out code got speed cb ca hz
  shift 3
  hz="$(getconf CLK_TCK)"
  mkdir -p "$work/samples"
  cb="$(proc_ticks "$pid")"
  out="$(curl -s -o /dev/null --max-time 600 -w '%{http_code} %{size_download} %{speed_download}' "$@" "$url")" || true
  ca="$(proc_ticks "$pid")"
  read -r code got speed <<<"$out"
  if [[ "$code" != 200 || "$got" != "$size_bytes" ]]; then
    echo "fail status ${code:-none}, ${got:-0} of $size_bytes bytes" >>"$work/samples/$name"
    return 0
  fi
  awk -v s="$speed" -v c=$((ca - cb)) -v hz="$hz" -v mib="$size_mib" \
    'BEGIN{printf "%.1f %.3f\n", s/1e6, c/hz*1024/mib}' >>"$work/samples/$name"
}

median_sample() {  # name: "MB/s CPU" of the median round, or nothing
  local f="$work/samples/$1" n
  [[ -s "$f" ]] || return 0
  n="$(grep -vc '^fail' "$f" || true)"
  ((n > 0)) || return 0
  grep -v '^fail' "$f" | sort -g | sed -n "$(((n + 1) / 2))p"
}

# Prints the two medians, their ratio and the failed rounds, then PASS or
# FAIL for "<subject> <ratio>x <against> (target <target>x)"; 1 on FAIL.
report_ratio() {  # ratio-head name-a label-a name-b label-b target subject against
  local head="$1" a="$2" label_a="$3" b="$4" label_b="$5" target="$6" subject="$7" against="$8"
  local a_speed a_cpu b_speed b_cpu ratio="-" who
  read -r a_speed a_cpu <<<"$(median_sample "$a")" || true
  read -r b_speed b_cpu <<<"$(median_sample "$b")" || true
  printf '%-34s %9s %11s %9s\n' "path" "MB/s" "$head" "CPU/GiB"
  if [[ -n "${a_speed:-}" && -n "${b_speed:-}" ]]; then
    ratio="$(awk -v x="$a_speed" -v y="$b_speed" 'BEGIN{printf "%.2f", (y>0 ? x/y : 0)}')"
  fi
  printf '%-34s %9s %11s %9s\n' "$label_a" "${a_speed:-failed}" "$ratio" "${a_cpu:--}"
  printf '%-34s %9s %11s %9s\n' "$label_b" "${b_speed:-failed}" "" "${b_cpu:--}"
  for who in "$a" "$b"; do
    if grep -q '^fail' "$work/samples/$who" 2>/dev/null; then
      echo "$who: $(grep -c '^fail' "$work/samples/$who") of $rounds rounds failed: $(grep -m1 '^fail' "$work/samples/$who")"
    fi
  done
  echo
  if [[ "$ratio" != "-" ]] && awk -v r="$ratio" -v t="$target" 'BEGIN{exit !(r >= t)}'; then
    echo "PASS $subject ${ratio}x $against (target ${target}x)"
  else
    echo "FAIL $subject ${ratio}x $against (target ${target}x)"
    return 1
  fi
}

# --- enhanced mode in namespaces of a script's own (unshare -rnm) ---

# A private /run (namespace files, the helper's socket, the TUN's route
# state), loopback up, and a namespace "srv" behind a veth pair: veth0 with
# 10.8.0.1/24 here, veth1 with 10.8.0.2/24 there, which is also the default
# route here.
server_namespace() {
  mount -t tmpfs tmpfs /run
  mkdir -p /run/netns
  ip link set lo up
  ip netns add srv
  ip link add veth0 type veth peer name veth1
  ip link set veth1 netns srv
  ip addr add 10.8.0.1/24 dev veth0
  ip link set veth0 up
  ip route add default via 10.8.0.2 dev veth0
  ip netns exec srv ip link set lo up
  ip netns exec srv ip addr add 10.8.0.2/24 dev veth1
  ip netns exec srv ip link set veth1 up
}

# The shipped program as a user runs it for enhanced mode: `ostrel helper
# run` (as root, label $3, serving this user) and `ostrel daemon run` on the
# data folder $2/home, which must hold profile.yaml; their output goes to
# $2/helper.log and $2/daemon.log. Sets helper_pid and daemon_pid, appends
# both to the caller's `pids`, and waits until the service answers.
start_enhanced_service() {  # ostrel folder label
  local ostrel="$1" dir="$2" label="$3"
  chmod 700 "$dir/home"
  "$ostrel" helper run --label "$label" --owner-uid "$(id -u)" --owner-home "$dir/home" --dir "$dir/helper" \
    >"$dir/helper.log" 2>&1 &
  helper_pid=$!
  pids+=("$helper_pid")
  "$ostrel" --home "$dir/home" daemon run --helper-label "$label" >"$dir/daemon.log" 2>&1 &
  daemon_pid=$!
  pids+=("$daemon_pid")
  for _ in $(seq 1 600); do
    "$ostrel" --home "$dir/home" --json status >/dev/null 2>&1 && "$ostrel" --json helper status --label "$label" 2>/dev/null |
      grep -q '"answering": true' && return 0
    sleep 0.1
  done
  echo "the helper or the service did not start:" >&2
  tail -n 20 "$dir/helper.log" "$dir/daemon.log" >&2
  return 1
}
