#!/usr/bin/env bash
# Fuzzes with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang 16, the "fuzz" preset, build/fuzz):
#
#   scripts/fuzz.sh TARGET SECONDS   one target, e.g. "yaml" (ostrel_fuzz_yaml)
#   scripts/fuzz.sh all SECONDS      every target in turn
#   scripts/fuzz.sh list             the targets
#
# A target's seed corpus is testdata/fuzz/TARGET/ beside its source, and its
# dictionary testdata/fuzz/TARGET.dict when there is one. New inputs go to
# build/fuzz/corpus/TARGET, crashes to build/fuzz/crashes/TARGET; a fixed
# crash's input belongs in the seed corpus, where the tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."

targets() {
  find internal -type d -path '*/testdata/fuzz/*' -prune -print | sort | while read -r d; do basename "$d"; done
}

corpus_of() {
  find internal -type d -path "*/testdata/fuzz/$1" -prune -print | head -n 1
}

if [ $# -lt 1 ]; then
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
if [ "$1" = list ]; then
  targets
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS" >&2
  exit 2
fi
what="$1"
seconds="$2"

if ! command -v clang++-16 >/dev/null || [ ! -e /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
  ./scripts/install-deps.sh --fuzz
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
build="${OSTREL_FUZZ_BUILD:-build/fuzz}"
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset fuzz -B "$build" >/dev/null
fi

# The sanitizers' options, as the tests use them. libldns leaks what it
# allocated for a message with several TSIG records when it gives up on it;
# the DNS reader refuses such messages before ldns sees them, and the
# suppression stays for any other path into ldns that this misses.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}"

run_one() {
  local name="$1" seed
  seed="$(corpus_of "$name")"
  if [ -z "$seed" ]; then
    echo "no fuzz target $name (scripts/fuzz.sh list)" >&2
    return 2
  fi
  cmake --build "$build" --target "ostrel_fuzz_$name" -j "${OSTREL_JOBS:-6}" >/dev/null
  local bin
  bin="$(find "$build" -type f -name "ostrel_fuzz_$name" -perm -u+x | head -n 1)"
  local work="$build/corpus/$name" crashes="$build/crashes/$name"
  mkdir -p "$work" "$crashes"
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
              -artifact_prefix="$crashes/")
  if [ -f "$seed.dict" ]; then args+=(-dict="$seed.dict"); fi
  local log="$build/fuzz-$name.log"
  local rc=0
  "$bin" "${args[@]}" "$work" "$seed" >"$log" 2>&1 || rc=$?
  local execs
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n 1)"
  if [ $rc -eq 0 ]; then
    printf '%-16s clean   %12s executions in %ss\n' "$name" "${execs:-?}" "$seconds"
  else
    printf '%-16s FAILED  %12s executions; see %s and %s\n' "$name" "${execs:-?}" "$log" "$crashes"
  fi
  return $rc
}

if [ "$what" = all ]; then
  failed=0
  for t in $(targets); do run_one "$t" || failed=1; done
  exit $failed
fi
run_one "$what"
