#!/usr/bin/env bash
# The repository subsystem against its baselines, on one generated tree of 200,000 files:
#   index build   (repos_bench index)        vs  find . -type f -printf '%s %p\n'
#   file search   (repos_bench search, git)  vs  git ls-files | grep -i QUERY
# Each figure is the median of RUNS timed runs after a warm-up; targets are ratios <= 1.5.
# Usage: bench/repos.sh [build-dir]   (FILES=200000 RUNS=5 QUERY=mod1 to change)
set -euo pipefail

BUILD=${1:-build}
BIN="$BUILD/bench/repos_bench"
FILES=${FILES:-200000}
RUNS=${RUNS:-5}
QUERY=${QUERY:-mod1}
[ -x "$BIN" ] || { echo "build repos_bench first: cmake --build $BUILD --target repos_bench" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/obrik-repos-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/tree"

# 200 packages x 10 modules x (FILES/2000) files of mixed extensions and sizes.
echo "generating $FILES files in $TREE ..." >&2
python3 - "$TREE" "$FILES" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2])
exts = ["py", "ts", "go", "md", "json", "txt", "rs", "java"]
per_dir = max(1, total // 2000)
n = 0
for p in range(200):
    for m in range(10):
        d = os.path.join(root, f"pkg{p}", f"mod{m}")
        os.makedirs(d, exist_ok=True)
        for f in range(per_dir):
            if n >= total:
                break
            with open(os.path.join(d, f"file{f}.{exts[n % len(exts)]}"), "w") as fh:
                fh.write("x" * (n % 97))
            n += 1
PY
(cd "$TREE" && git init -q && git -c core.autocrlf=false add -A \
  && git -c user.name=bench -c user.email=bench@example.invalid commit -q -m tree)

# Median wall time in milliseconds of running "$@" RUNS times (output discarded).
median_ms() {
  "$@" > /dev/null  # warm-up
  local times=()
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p"
}

find_baseline() { (cd "$TREE" && find . -type f -printf '%s %p\n'); }
lsfiles_grep() { (cd "$TREE" && git ls-files | grep -i -- "$QUERY"); }

indexed=$("$BIN" index "$TREE")
hits=$("$BIN" search "$TREE" "$QUERY")
echo "files indexed: $indexed; search hits (limit 500): $hits" >&2

index_ms=$(median_ms "$BIN" index "$TREE")
find_ms=$(median_ms find_baseline)
search_ms=$(median_ms "$BIN" search "$TREE" "$QUERY")
grep_ms=$(median_ms lsfiles_grep)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }
printf '%-34s %8s %8s %8s %s\n' "benchmark" "obrik" "baseline" "ratio" "target"
printf '%-34s %6sms %6sms %8s %s\n' "index build ($FILES files)" "$index_ms" "$find_ms" "$(ratio "$index_ms" "$find_ms")" "<= 1.5 x find"
printf '%-34s %6sms %6sms %8s %s\n' "file search \"$QUERY\"" "$search_ms" "$grep_ms" "$(ratio "$search_ms" "$grep_ms")" "<= 1.5 x git ls-files | grep -i"
