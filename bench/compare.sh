#!/usr/bin/env bash
# The benchmark program at a base commit beside the current tree's, side by
# side: each benchmark runs in both programs by turns (the order swapped
# every round), pinned to the same cores, and its median real time over the
# rounds is printed for both with the ratio current/base. A ratio past 1.10
# is flagged and makes the exit status 1.
#
#   bench/compare.sh BASE [FILTER]
#
# BASE is any commit name; FILTER a --benchmark_filter regex (default: every
# benchmark both programs have). The base is built in a detached worktree
# under build/compare/<commit>, kept for the next run. Environment:
# ROUNDS (5), CORES (taskset list; default the last four cores), JOBS
# (build jobs; default ninja's).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: bench/compare.sh BASE [FILTER]" >&2
  exit 2
fi
base="$(git rev-parse --verify "$1^{commit}")"
filter="${2:-.}"
rounds="${ROUNDS:-5}"
cores="${CORES:-}"
if [[ -z "$cores" ]]; then
  n="$(nproc)"
  cores="$((n > 4 ? n - 4 : 0))-$((n - 1))"
fi
jobs=()
[[ -n "${JOBS:-}" ]] && jobs=(-j "$JOBS")

build_bench() {  # source-folder
  (cd "$1" && cmake --preset release >/dev/null && nice cmake --build build/release "${jobs[@]}" --target ostrel_bench)
}

base_tree="build/compare/${base:0:12}"
if [[ ! -e "$base_tree/.git" ]]; then
  mkdir -p build/compare
  git worktree add --detach "$base_tree" "$base" >/dev/null
fi
echo "building the base $(git log -1 --format='%h %s' "$base" | cut -c1-100)" >&2
build_bench "$base_tree" >"build/compare/base-build.log" 2>&1 || {
  tail -20 build/compare/base-build.log >&2
  exit 1
}
echo "building the current tree" >&2
build_bench . >"build/compare/current-build.log" 2>&1 || {
  tail -20 build/compare/current-build.log >&2
  exit 1
}
base_bin="$base_tree/build/release/bench/ostrel_bench"
current_bin="build/release/bench/ostrel_bench"

work="$(mktemp -d /tmp/ostrel-compare-XXXXXX)"
trap 'rm -rf "$work"' EXIT

list() {  # program
  "$1" --benchmark_list_tests --benchmark_filter="$filter" 2>/dev/null || true
}
list "$base_bin" | sort >"$work/base.list"
list "$current_bin" | sort >"$work/current.list"
mapfile -t names < <(comm -12 "$work/base.list" "$work/current.list")
mapfile -t only_base < <(comm -23 "$work/base.list" "$work/current.list")
mapfile -t only_current < <(comm -13 "$work/base.list" "$work/current.list")
if [[ ${#names[@]} -eq 0 ]]; then
  echo "no benchmark matching \"$filter\" is in both programs" >&2
  exit 1
fi

run_one() {  # side program name round
  local regex
  regex="^$(sed 's/[][\\.^$*+?(){}|]/\\&/g' <<<"$3")\$"
  taskset -c "$cores" "$2" --benchmark_filter="$regex" --benchmark_repetitions=1 \
    --benchmark_out="$work/$1.$4.$(echo "$3" | md5sum | cut -c1-12).json" --benchmark_out_format=json \
    >/dev/null 2>>"$work/$1.stderr" || echo "$3" >>"$work/$1.failed"
}

load_start="$(uptime | sed 's/.*load average: //')"
for name in "${names[@]}"; do
  echo "running $name" >&2
  for ((r = 1; r <= rounds; ++r)); do
    if ((r % 2)); then
      run_one base "$base_bin" "$name" "$r"
      run_one current "$current_bin" "$name" "$r"
    else
      run_one current "$current_bin" "$name" "$r"
      run_one base "$base_bin" "$name" "$r"
    fi
  done
done
load_end="$(uptime | sed 's/.*load average: //')"

echo "base    $(git log -1 --format='%h %s' "$base" | cut -c1-90)"
echo "current $(git log -1 --format='%h %s' HEAD | cut -c1-90)$(git diff --quiet HEAD || echo ' (with uncommitted changes)')"
echo "$rounds rounds, interleaved, pinned to cores $cores; load average at start $load_start, at end $load_end"
echo
status=0
python3 - "$work" "${names[@]}" <<'PY' || status=1
import glob, hashlib, json, statistics, sys

work, names = sys.argv[1], sys.argv[2:]
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def times(side, name):
    key = hashlib.md5((name + "\n").encode()).hexdigest()[:12]
    out = []
    for path in glob.glob(f"{work}/{side}.*.{key}.json"):
        with open(path) as f:
            for b in json.load(f).get("benchmarks", []):
                if b.get("name") != name or b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                    continue
                out.append(b["real_time"] * scale[b.get("time_unit", "ns")])
    return out


def show(seconds):
    for unit, f in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= f:
            return f"{seconds / f:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


width = max(40, max(len(n) for n in names) + 2)
print(f"{'benchmark':<{width}} {'base':>11} {'current':>11} {'ratio':>7}")
flagged = 0
for name in names:
    b, c = times("base", name), times("current", name)
    if not b or not c:
        print(f"{name:<{width}} {'failed' if not b else show(statistics.median(b)):>11} "
              f"{'failed' if not c else show(statistics.median(c)):>11} {'-':>7}")
        continue
    mb, mc = statistics.median(b), statistics.median(c)
    ratio = mc / mb
    mark = "  <-- past 1.10" if ratio > 1.10 else ""
    flagged += ratio > 1.10
    print(f"{name:<{width}} {show(mb):>11} {show(mc):>11} {ratio:>6.2f}x{mark}")
print()
print(f"{flagged} of {len(names)} benchmarks past 1.10x" if flagged else f"none of {len(names)} benchmarks past 1.10x")
sys.exit(1 if flagged else 0)
PY
for side in base current; do
  if [[ -s "$work/$side.failed" ]]; then
    echo "$side: runs that failed: $(sort -u "$work/$side.failed" | paste -sd' ')"
    tail -5 "$work/$side.stderr"
    status=1
  fi
done
if ((${#only_base[@]})); then echo "only in the base: ${only_base[*]}"; fi
if ((${#only_current[@]})); then echo "only in the current tree: ${only_current[*]}"; fi
exit "$status"
