#!/usr/bin/env bash
# Agent server benchmark against a running service on loopback.
#
# One `ostrel mcp` session makes 1,000 "tools/call" of `traffic` (one
# "GET /v1/traffic" each, on a new API client per call), timed from the
# request line written to its answer line read; curl then fetches the same
# route 1,000 times in one process, a new connection each. The overhead of a
# tool call is the median of the first minus the median of the second:
# target under 1 ms. Prints the figures and PASS or FAIL.
#
#   bench/mcp_calls.sh [path/to/ostrel]
#
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
ostrel="$(realpath "${1:-build/release/cmd/ostrel/ostrel}")"
calls="${MCP_BENCH_CALLS:-1000}"

scratch_folder
api_port="$(free_port)"
start_daemon_run "$ostrel" "$work/home" "$api_port" "$work/daemon.log"

python3 - "$ostrel" "$work/home" "$calls" "$api_port" "$token" <<'EOF'
import json, statistics, subprocess, sys, time

ostrel, home, calls, port, token = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]

p = subprocess.Popen([ostrel, "--home", home, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
def ask(i, method, params):
    line = json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}).encode() + b"\n"
    t = time.perf_counter()
    p.stdin.write(line)
    answer = p.stdout.readline()
    took = time.perf_counter() - t
    got = json.loads(answer)
    assert got["id"] == i and "result" in got, answer
    return took, got["result"]

ask(0, "initialize", {"protocolVersion": "2025-06-18"})
for i in range(20):  # warm-up
    ask(1 + i, "tools/call", {"name": "traffic", "arguments": {}})
mcp = []
for i in range(calls):
    took, result = ask(100 + i, "tools/call", {"name": "traffic", "arguments": {}})
    assert result["isError"] is False, result
    mcp.append(took)
p.stdin.close()
p.wait()

url = f"http://127.0.0.1:{port}/v1/traffic"
out = subprocess.run(["curl", "-sS", "-H", f"Authorization: Bearer {token}", "-H", "Connection: close", "-w",
                      "%{time_total}\\n"] + [url, "-o", "/dev/null"] * calls,
                     check=True, capture_output=True, text=True).stdout.split()
curl = [float(x) for x in out]

def ms(v):
    return f"{v * 1000:.3f} ms"
m_mcp, m_curl = statistics.median(mcp), statistics.median(curl)
q = lambda v, k: statistics.quantiles(v, n=100)[k - 1]
print(f"tools/call traffic ({calls} calls, one session): median {ms(m_mcp)}, p90 {ms(q(mcp, 90))}, "
      f"p99 {ms(q(mcp, 99))}")
print(f"curl GET /v1/traffic ({calls} fetches, new connection each): median {ms(m_curl)}, p90 {ms(q(curl, 90))}, "
      f"p99 {ms(q(curl, 99))}")
overhead = m_mcp - m_curl
print(f"per-call overhead (median difference): {ms(overhead)}  target < 1 ms: {'PASS' if overhead < 0.001 else 'FAIL'}")
EOF
