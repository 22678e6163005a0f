#!/usr/bin/env bash
# The benchmark program at a base commit beside the current tree's, side by
# side: each benchmark runs in both programs by turns (the order swapped
# every round), pinned to the same cores. A round runs each program once,
# for a few repetitions of at least MIN_TIME seconds each, and takes their
# median. A benchmark whose rounds still spread widely on either side gets
# more rounds, two at a time, up to MAX_ROUNDS while its rounds so far took
# less than BUDGET seconds, so the short, noisy ones get them. Printed for
# both: the median real time over the rounds, the ratio current/base, and
# the lowest and highest ratio of the rounds' pairs. A ratio past 1.10 is
# flagged and makes the exit status 1. Both programs get the same flags, so
# a benchmark that sets its own iterations or minimum time keeps them in
# both.
#
#   bench/compare.sh BASE [FILTER]
#
# BASE is any commit name; FILTER a --benchmark_filter regex (default: every
# benchmark both programs have). The base is built in a detached worktree
# under build/compare/<commit>, kept for the next run. Environment:
# ROUNDS (5, at least), MAX_ROUNDS (15), SPREAD (0.05: more rounds while
# the rounds' interquartile range exceeds this share of their median),
# BUDGET (45 seconds), REPETITIONS (3 per round), MIN_TIME (0.5 seconds per
# repetition), CORES (taskset list; default the last four cores), JOBS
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
max_rounds="${MAX_ROUNDS:-15}"
spread="${SPREAD:-0.05}"
repetitions="${REPETITIONS:-3}"
min_time="${MIN_TIME:-0.5}"
budget="${BUDGET:-45}"
((max_rounds >= rounds)) || max_rounds="$rounds"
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
  taskset -c "$cores" "$2" --benchmark_filter="$regex" --benchmark_repetitions="$repetitions" \
    --benchmark_min_time="$min_time" \
    --benchmark_out="$work/$1.$4.$(echo "$3" | md5sum | cut -c1-12).json" --benchmark_out_format=json \
    >/dev/null 2>>"$work/$1.stderr" || echo "$3" >>"$work/$1.failed"
}

# The statistics: "noisy NAME" succeeds when a side's rounds spread past
# SPREAD; "report NAME..." prints the table.
stats() {
  python3 - "$work" "$spread" "$@" <<'PY'
import glob, hashlib, json, statistics, sys

work, spread, mode, names = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4:]
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def rounds(side, name):
    """Round number -> the median real time of that round's repetitions."""
    key = hashlib.md5((name + "\n").encode()).hexdigest()[:12]
    out = {}
    for path in glob.glob(f"{work}/{side}.*.{key}.json"):
        with open(path) as f:
            runs = [b["real_time"] * scale[b.get("time_unit", "ns")] for b in json.load(f).get("benchmarks", [])
                    if b.get("run_name", b.get("name")) == name and b.get("run_type", "iteration") == "iteration"
                    and not b.get("error_occurred")]
        if runs:
            out[int(path.rsplit(".", 3)[1])] = statistics.median(runs)
    return out


def wide(values):
    if len(values) < 4:
        return False
    q = statistics.quantiles(values, n=4)
    return (q[2] - q[0]) > spread * statistics.median(values)


if mode == "noisy":
    sys.exit(0 if any(wide(list(rounds(side, names[0]).values())) for side in ("base", "current")) else 1)


def show(seconds):
    for unit, f in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= f:
            return f"{seconds / f:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


width = max(40, max(len(n) for n in names) + 2)
print(f"{'benchmark':<{width}} {'base':>11} {'current':>11} {'ratio':>7} {'rounds':>6}  {'round ratios':>11}")
flagged = 0
for name in names:
    b, c = rounds("base", name), rounds("current", name)
    if not b or not c:
        print(f"{name:<{width}} {'failed' if not b else show(statistics.median(b.values())):>11} "
              f"{'failed' if not c else show(statistics.median(c.values())):>11} {'-':>7}")
        continue
    mb, mc = statistics.median(b.values()), statistics.median(c.values())
    ratio = mc / mb
    pairs = sorted(c[r] / b[r] for r in b if r in c)
    mark = "  <-- past 1.10" if ratio > 1.10 else ""
    flagged += ratio > 1.10
    print(f"{name:<{width}} {show(mb):>11} {show(mc):>11} {ratio:>6.2f}x {len(pairs):>6}  "
          f"{pairs[0]:.2f}-{pairs[-1]:.2f}{mark}")
print()
print(f"{flagged} of {len(names)} benchmarks past 1.10x" if flagged else f"none of {len(names)} benchmarks past 1.10x")
sys.exit(1 if flagged else 0)
PY
}

round_pair() {  # name round
  if (($2 % 2)); then
    run_one base "$base_bin" "$1" "$2"
    run_one current "$current_bin" "$1" "$2"
  else
    run_one current "$current_bin" "$1" "$2"
    run_one base "$base_bin" "$1" "$2"
  fi
}

load_start="$(uptime | sed 's/.*load average: //')"
for name in "${names[@]}"; do
  echo "running $name" >&2
  r=1
  started=$SECONDS
  for (( ; r <= rounds; ++r)); do round_pair "$name" "$r"; done
  while ((r + 1 <= max_rounds && SECONDS - started < budget)) && stats noisy "$name"; do
    echo "  noisy after $((r - 1)) rounds; two more" >&2
    round_pair "$name" "$r"
    round_pair "$name" "$((r + 1))"
    r=$((r + 2))
  done
done
load_end="$(uptime | sed 's/.*load average: //')"

echo "base    $(git log -1 --format='%h %s' "$base" | cut -c1-90)"
echo "current $(git log -1 --format='%h %s' HEAD | cut -c1-90)$(git diff --quiet HEAD || echo ' (with uncommitted changes)')"
echo "$rounds to $max_rounds rounds, interleaved, each $repetitions repetitions of at least ${min_time} s (median)," \
  "pinned to cores $cores; load average at start $load_start, at end $load_end"
echo
status=0
stats report "${names[@]}" || status=1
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
