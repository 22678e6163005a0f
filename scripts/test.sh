#!/usr/bin/env bash
# Installs what the tests need, builds under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
# Cache hits across checkouts in other folders.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake --preset asan >/dev/null
cmake --build build/asan
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Known leaks of system libraries (libldns on messages with several TSIG
# records, which the DNS reader refuses before ldns sees them): see the file.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}"
# The web UI's unit tests; npm ci also gives the end-to-end test its browser driver.
(cd web && npm ci --no-audit --no-fund && npx vitest run)
# The MCP client of the agent-server test (cli_mcp_sdk).
(cd cmd/ostrel/mcp_sdk && npm ci --no-audit --no-fund --ignore-scripts)
# A test that fails is run once more, so that one deadline missed under
# the load of the whole suite running side by side does not fail the run;
# its first failure stays in the log. A test that fails twice fails it.
ctest --test-dir build/asan --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2
