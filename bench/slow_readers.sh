#!/usr/bin/env bash
# Slow readers through our core on loopback.
#
# Opens TUNNELS SOCKS5 tunnels through ostrel_corerun ("mixed" inbound to
# "direct"), each fetching a 1 GiB file from nginx, which sends as fast as
# it can, while a client (a separate process) reads 1 KiB/s from each. Then
# prints what that costs: the core's resident memory plus the kernel memory
# charged for it (this cgroup's kernel memory counter, before and after; the
# core's socket buffers as the kernel counts them per socket; its pipes at
# their most), descriptors per tunnel, and a fast download's speed with and
# without the slow readers beside it. The slow readers' nginx is a second
# one with a small send buffer.
#
#   bench/slow_readers.sh [path/to/ostrel_corerun]
#
# Default TUNNELS is 10,000, or fewer when the core's descriptor limit
# cannot hold 4 per tunnel; the memory target then scales with the count
# (1 GiB per 10,000 tunnels) and the output says so.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
corerun="${1:-$root/build/release/internal/proxycore/corerun/ostrel_corerun}"
[[ -x "$corerun" ]] || { echo "no ostrel_corerun at $corerun" >&2; exit 1; }
rounds="${ROUNDS:-3}"
settle_s="${SETTLE_S:-5}"

ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fd_limit="$(ulimit -n)"
want=10000
fit=$(( (fd_limit - 100) / 4 ))
tunnels="${TUNNELS:-$(( want < fit ? want : fit ))}"
budget_mib=$(( 1024 * tunnels / want ))

scratch_folder

truncate -s 1024M "$work/file.bin"
web_port="$(free_port)"
write_nginx_conf "$work" "$web_port"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
pids+=($!)
wait_port "$web_port"
url="http://127.0.0.1:$web_port/file.bin"
# The slow readers' server: its own nginx, with a send buffer its far-away
# counterpart would hold on its own machine; otherwise 10,000 autotuned
# buffers on this side reach the kernel's TCP memory limit and slow every
# socket, the fast download's as well.
mkdir -p "$work/slow"
ln "$work/file.bin" "$work/slow/file.bin"
slow_port="$(free_port)"
write_nginx_conf "$work/slow" "$slow_port"
sed -i "s|listen 127.0.0.1:$slow_port;|listen 127.0.0.1:$slow_port sndbuf=32k;|" "$work/slow/nginx/nginx.conf"
nginx -c "$work/slow/nginx/nginx.conf" -p "$work/slow/nginx" -g 'daemon off;' &
pids+=($!)
wait_port "$slow_port"

core_port="$(free_port)"
cat >"$work/core.json" <<EOF
{"log": {"level": "error"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $core_port}],
 "outbounds": [{"type": "direct", "tag": "DIRECT"}],
 "route": {"rules": [], "final": "DIRECT"}}
EOF
"$corerun" "$work/core.json" 2>"$work/core.log" &
core_pid=$!
pids+=($core_pid)
wait_port "$core_port"

# Kernel memory charged to this cgroup (pipe pages, socket slabs): v2's
# memory.stat "kernel", or v1's kmem counter; 0 when neither is readable.
cg="$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3; exit}' /proc/self/cgroup)"
kmem_bytes() {
  local f
  for f in "/sys/fs/cgroup/memory$cg/memory.kmem.usage_in_bytes"; do
    [[ -r "$f" ]] && { cat "$f"; return; }
  done
  f="/sys/fs/cgroup$(awk -F: '$1 == 0 {print $3}' /proc/self/cgroup)/memory.stat"
  [[ -r "$f" ]] && { awk '$1 == "kernel" {print $2; found=1} END {if (!found) print 0}' "$f"; return; }
  echo 0
}
tcp_pages() { awk '$1 == "TCP:" {for (i = 2; i < NF; i++) if ($i == "mem") print $(i + 1)}' /proc/net/sockstat; }
# Buffers of the core's sockets matching an ss filter (towards clients,
# towards nginx): bytes received, queued to send and reserved ahead, as the
# kernel counts them.
sock_bytes() {
  ss -tmnH "$1" |
    grep -o 'skmem:([^)]*)' |
    awk -F'[(,)]' '{for (i = 2; i <= NF; i++) {v = $i; k = v; gsub(/[0-9]+/, "", k); gsub(/[^0-9]/, "", v);
                    if (k == "r" || k == "w" || k == "f") s += v}} END {print s + 0}'
}
# The core's pipes: "SIZES HELD", the bytes they may hold (their sizes) and
# the bytes they hold now. A pipe opened through /proc is the same pipe.
pipe_bytes() {
  python3 - "$1" <<'PY'
import fcntl, os, struct, sys, termios
F_GETPIPE_SZ = 1032
d = f"/proc/{sys.argv[1]}/fd"
seen, sizes, held = set(), 0, 0
for fd in os.listdir(d):
    try:
        target = os.readlink(f"{d}/{fd}")
        if not target.startswith("pipe:") or target in seen:
            continue
        seen.add(target)
        f = os.open(f"{d}/{fd}", os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        continue
    try:
        sizes += fcntl.fcntl(f, F_GETPIPE_SZ)
        held += struct.unpack("i", fcntl.ioctl(f, termios.FIONREAD, b"\0" * 4))[0]
    except OSError:
        pass
    finally:
        os.close(f)
print(sizes, held)
PY
}
rss_kib() { awk '$1 == "VmRSS:" {print $2}' "/proc/$1/status"; }

fast() {  # -> one download through the core, bytes/s
  curl -s -o /dev/null --max-time 600 -w '%{speed_download}' --socks5-hostname "127.0.0.1:$core_port" "$url"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

curl -s -o /dev/null "$url"
fast >/dev/null
alone="$(for _ in $(seq 1 "$rounds"); do fast; echo; done | median)"

kmem0="$(kmem_bytes)"
fds0="$(ls "/proc/$core_pid/fd" | wc -l)"
tcp0="$(tcp_pages)"

# The slow readers: a separate process, so that the core alone carries its
# descriptor limit. It prints "ready N" once every tunnel answered, then
# reads 1 KiB per tunnel per second and writes how many are still open.
python3 - "$core_port" "$slow_port" "$tunnels" "$work/slow.state" >"$work/slow.out" 2>"$work/slow.err" <<'EOF' &
import resource, socket, struct, sys, time
proxy, web, n, state = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
req = b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", web)
get = b"GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", proxy))
    # A small receive buffer: bytes wait on the core's side, its worst case.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(req)
    got = b""
    while len(got) < 12:
        chunk = s.recv(12 - len(got))
        if not chunk:
            raise SystemExit(f"tunnel {i} closed during the handshake")
        got += chunk
    if got[1] != 0 or got[3] != 0:
        raise SystemExit(f"tunnel {i} refused: {got!r}")
    s.sendall(get)
    s.setblocking(False)
    conns.append(s)
print("ready", len(conns), flush=True)
read = 0
while True:
    start = time.monotonic()
    open_ = 0
    for s in conns:
        try:
            b = s.recv(1024)
            if b:
                read += len(b)
                open_ += 1
        except BlockingIOError:
            open_ += 1
        except OSError:
            pass
    with open(state, "w") as f:
        f.write(f"{open_} {read}\n")
    time.sleep(max(0.0, 1.0 - (time.monotonic() - start)))
EOF
slow_pid=$!
pids+=($slow_pid)
for _ in $(seq 1 600); do
  grep -q '^ready' "$work/slow.out" 2>/dev/null && break
  kill -0 "$slow_pid" 2>/dev/null || { cat "$work/slow.err" >&2; exit 1; }
  sleep 0.5
done
grep -q '^ready' "$work/slow.out" || { echo "slow readers did not open" >&2; exit 1; }
sleep "$settle_s"

rss="$(rss_kib "$core_pid")"
kmem1="$(kmem_bytes)"
tcp1="$(tcp_pages)"
sock_clients="$(sock_bytes "( sport = :$core_port )")"
sock_servers="$(sock_bytes "( dport = :$web_port or dport = :$slow_port )")"
sock=$(( sock_clients + sock_servers ))
read -r pipe_bytes pipe_held < <(pipe_bytes "$core_pid")
fds="$(ls "/proc/$core_pid/fd" | wc -l)"
pipes="$(find "/proc/$core_pid/fd" -lname 'pipe:*' 2>/dev/null | wc -l)"
socks="$(find "/proc/$core_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)"

beside="$(for _ in $(seq 1 "$rounds"); do fast; echo; done | median)"
read -r still_open slow_read <"$work/slow.state"

mib() { awk -v b="$1" 'BEGIN{printf "%.1f", b / 1048576}'; }
kmem_d=$(( kmem1 > kmem0 ? kmem1 - kmem0 : 0 ))
tcp_d=$(( (tcp1 > tcp0 ? tcp1 - tcp0 : 0) * $(getconf PAGESIZE) ))
total=$(( rss * 1024 + kmem_d + sock + pipe_bytes ))

echo
if (( tunnels < want )); then
  echo "slow readers: $tunnels tunnels, scaled from $want: the core's descriptor limit is $fd_limit;"
  echo "  the memory target scales to $budget_mib MiB"
else
  echo "slow readers: $tunnels tunnels"
fi
printf '  still open %d, read %s MiB in all\n' "$still_open" "$(mib "$slow_read")"
printf '  core resident           %10s MiB\n' "$(mib $((rss * 1024)))"
printf '  kernel memory (cgroup)  %10s MiB more (pipe pages, socket slabs)\n' "$(mib "$kmem_d")"
printf '  core pipes, at most     %10s MiB  (their sizes; %s MiB held)\n' "$(mib "$pipe_bytes")" "$(mib "$pipe_held")"
printf '  core socket buffers     %10s MiB  (%s towards clients, %s towards servers)\n' "$(mib "$sock")" \
  "$(mib "$sock_clients")" "$(mib "$sock_servers")"
printf '  core total              %10s MiB  (%.1f KiB per tunnel)\n' "$(mib "$total")" \
  "$(awk -v t="$total" -v n="$tunnels" 'BEGIN{print t / 1024 / n}')"
printf '  all TCP buffers         %10s MiB more (clients and nginx as well)\n' "$(mib "$tcp_d")"
printf '  descriptors             %10d  (%d sockets, %d pipe ends; %.2f more per tunnel)\n' "$fds" "$socks" "$pipes" \
  "$(awk -v f="$fds" -v z="$fds0" -v n="$tunnels" 'BEGIN{print (f - z) / n}')"
printf '  fast download           %10.1f MB/s alone, %.1f MB/s beside them (%.2fx)\n' \
  "$(awk -v s="$alone" 'BEGIN{print s / 1e6}')" "$(awk -v s="$beside" 'BEGIN{print s / 1e6}')" \
  "$(awk -v a="$alone" -v b="$beside" 'BEGIN{print b / a}')"

echo
verdict() {  # text ok
  if [[ "$2" == 1 ]]; then echo "PASS $1"; else echo "FAIL $1"; fi
}
verdict "$tunnels slow tunnels all open" "$([[ "$still_open" == "$tunnels" ]] && echo 1 || echo 0)"
verdict "$tunnels slow tunnels < $budget_mib MiB (core resident + kernel)" \
  "$(awk -v t="$total" -v m="$budget_mib" 'BEGIN{print (t < m * 1048576)}')"
verdict "<= 4 descriptors per tunnel" "$(awk -v f="$fds" -v z="$fds0" -v n="$tunnels" 'BEGIN{print (f - z <= 4 * n)}')"
verdict "fast download beside them >= 0.8x alone" "$(awk -v a="$alone" -v b="$beside" 'BEGIN{print (b >= 0.8 * a)}')"
