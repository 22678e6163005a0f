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
