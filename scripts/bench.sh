#!/usr/bin/env bash
# Builds optimised and runs every benchmark: the benchmark program, then the
# whole-process throughput scripts (plain and encrypted proxies against
# peer programs on loopback). Arguments go to the benchmark program
# (e.g. --benchmark_filter=Route); BENCH_SCRIPTS=0 skips the scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build/release --target ostrel_bench ostrel_corerun ostrel_api_server ostrel ostrel_socks_load \
  ostrel_quic_peer ostrel_node_memory ostrel_dns_latency ostrel-app ostrel_app_xtool
status=0
build/release/bench/ostrel_bench "$@" || status=1
build/release/bench/ostrel_node_memory || status=1
build/release/bench/ostrel_dns_latency || status=1
if [[ "${BENCH_SCRIPTS:-1}" != 0 ]]; then
  corerun=build/release/internal/proxycore/corerun/ostrel_corerun
  bench/proxy_throughput.sh "$corerun" || status=1
  bench/encrypted_throughput.sh "$corerun" || status=1
  bench/utls_throughput.sh "$corerun" || status=1
  bench/wireguard_throughput.sh "$corerun" || status=1
  bench/tun_throughput.sh "$corerun" || status=1
  bench/tun_throughput.sh --service build/release/cmd/ostrel/ostrel || status=1
  bench/quic_throughput.sh "$corerun" build/release/bench/ostrel_quic_peer || status=1
  bench/slow_readers.sh "$corerun" || status=1
  bench/short_connections.sh "$corerun" build/release/bench/ostrel_socks_load || status=1
  bench/api_throughput.sh build/release/bench/ostrel_api_server || status=1
  bench/status_under_adds.sh build/release/bench/ostrel_api_server || status=1
  bench/cli.sh build/release/cmd/ostrel/ostrel || status=1
  # The web UI in headless Chromium (skipped, 77, without web/node_modules or chromium).
  rc=0
  node bench/webui_load.mjs build/release/cmd/ostrel/ostrel || rc=$?
  if [[ $rc != 0 && $rc != 77 ]]; then status=1; fi
  rc=0
  node bench/webui_frames.mjs || rc=$?
  if [[ $rc != 0 && $rc != 77 ]]; then status=1; fi
  # The desktop program's launch and idle memory, under Xvfb.
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- /usr/bin/python3 bench/app_launch.py \
    build/release/cmd/ostrel-app/ostrel-app build/release/cmd/ostrel-app/ostrel_app_xtool \
    build/release/cmd/ostrel/ostrel || status=1
fi
exit "$status"
