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
