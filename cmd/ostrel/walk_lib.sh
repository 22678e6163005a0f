# Shell helpers of the walks through the real program; sourced, not run.
# The caller sets $ostrel, $work (the output of the last command is left
# in $work/out and $work/err) and $walk_home, the data folder; the array
# walk_in may hold a prefix the program runs under (ip netns exec NS).

fails=0
walk_in=()
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}
# step STATUS ARGS...: `ostrel --json ARGS`, its exit status checked.
step() {
  local want="$1"
  shift
  "${walk_in[@]}" "$ostrel" --home "$walk_home" --json "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [[ "$got" != "$want" ]]; then
    fail "ostrel $* exited $got, want $want"
    sed 's/^/    /' "$work/out" "$work/err" | head -20
  else
    echo "ok   ($got) ostrel $*"
  fi
}
# holds TEXT: the last command's output or error holds TEXT.
holds() {
  cat "$work/out" "$work/err" >"$work/both"
  grep -qF -- "$1" "$work/both" || { fail "the last output lacks: $1"; sed 's/^/    /' "$work/both" | head -30; }
}
