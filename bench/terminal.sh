#!/usr/bin/env bash
# Terminal sessions, each figure beside baselines measured in the same run:
#  - throughput of `cat` of a 100 MB file inside the shell to one local WebSocket viewer, beside a
#    node-pty + ws terminal server (the stack behind most web terminals) and beside raw
#    pseudo-terminal throughput with no WebSocket at all (the limit);
#  - keystroke-to-echo latency, p50 and p99 over 1,000 keystrokes, beside the node-pty server.
# The baseline's packages come from the npm registry into a cache outside the repository
# (${OBRIK_CACHE_DIR:-~/.cache/obrik}/bench-node); node-pty is compiled there once.
# Usage: bench/terminal.sh [build-dir]
# Targets: throughput >= node-pty and >= 0.5 x raw PTY; echo p99 <= node-pty's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
daemon="$build/obrik-daemon"
[ -x "$daemon" ] || { echo "build the daemon first ($daemon missing)"; exit 1; }
command -v node >/dev/null || { echo "node is missing"; exit 1; }
runs=${BENCH_RUNS:-3}
keys=${BENCH_KEYSTROKES:-1000}
shell=${BENCH_SHELL:-/bin/bash}

# --- the baseline's packages ---
cache=${OBRIK_CACHE_DIR:-$HOME/.cache/obrik}/bench-node
if ! (cd "$cache" 2>/dev/null && node -e "require('node-pty'); require('ws')" >/dev/null 2>&1); then
  echo "installing node-pty and ws into $cache ..."
  mkdir -p "$cache"
  [ -f "$cache/package.json" ] || echo '{"name":"obrik-bench-node","private":true}' >"$cache/package.json"
  (cd "$cache" && npm install --no-audit --no-fund --ignore-scripts node-pty@1.1.0 ws@8 >/dev/null)
  # node-pty ships no Linux prebuild: compile it with npm's own node-gyp, against the installed
  # Node headers when they are there (nothing is downloaded then).
  gyp="$(npm root -g)/npm/node_modules/node-gyp/bin/node-gyp.js"
  nodedir=()
  [ -f /usr/include/node/node.h ] && nodedir=(--nodedir=/usr)
  (cd "$cache/node_modules/node-pty" && node "$gyp" rebuild "${nodedir[@]}" >/dev/null) ||
    { echo "node-pty could not be built here; no baseline"; exit 1; }
fi
export NODE_PATH="$cache/node_modules"

work=$(mktemp -d)
cleanup() {
  [ -n "${dpid:-}" ] && kill "$dpid" 2>/dev/null && wait "$dpid" 2>/dev/null || true
  [ -n "${npid:-}" ] && kill "$npid" 2>/dev/null && wait "$npid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dport=$(free_port)
nport=$(free_port)
mkdir -p "$work/home"

# 100 MB of printable lines: what a build log or a big `cat` looks like.
python3 - "$work/big.txt" <<'PY'
import sys
line = (b"0123456789abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" * 2)[:126] + b"\n"
with open(sys.argv[1], "wb") as f:
    f.write(line * (100_000_000 // len(line)))
PY

HOME="$work/home" SHELL="$shell" OBRIK_CONFIG_DIR="$work/cfg" OBRIK_DAEMON_PORT=$dport "$daemon" >"$work/daemon.out" 2>&1 &
dpid=$!
HOME="$work/home" node "$here/terminal/node_pty_server.js" "$nport" "$shell" "$work/home" >"$work/node.out" 2>&1 &
npid=$!
until curl -fs "http://127.0.0.1:$dport/health" >/dev/null; do sleep 0.02; done
until grep -q listening "$work/node.out"; do sleep 0.02; done

durl="ws://127.0.0.1:$dport/api/terminal/ws?cwd=$work/home"
nurl="ws://127.0.0.1:$nport/"
client() { node "$here/terminal/bench_client.js" "$@"; }
field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])['$1'])" "$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

d_mb=(); n_mb=(); r_mb=()
for _ in $(seq "$runs"); do
  d_mb+=("$(field mb_per_s "$(client "$durl" throughput "$work/big.txt")")")
  n_mb+=("$(field mb_per_s "$(client "$nurl" throughput "$work/big.txt")")")
  r_mb+=("$(field mb_per_s "$(python3 "$here/terminal/raw_pty.py" "$work/big.txt")")")
done
d_tp=$(median "${d_mb[@]}"); n_tp=$(median "${n_mb[@]}"); r_tp=$(median "${r_mb[@]}")

# Latency runs alternate between the two servers so that a noisy spell on a shared machine hits
# both alike; each figure is the median over the runs.
d_p50=(); d_p99=(); n_p50=(); n_p99=()
for _ in $(seq "$runs"); do
  lat=$(client "$durl" latency "$keys"); d_p50+=("$(field p50_ms "$lat")"); d_p99+=("$(field p99_ms "$lat")")
  lat=$(client "$nurl" latency "$keys"); n_p50+=("$(field p50_ms "$lat")"); n_p99+=("$(field p99_ms "$lat")")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
printf '%-42s %10s %10s %10s\n' "figure (median of $runs runs)" "daemon" "node-pty" "raw PTY"
printf '%-42s %10.1f %10.1f %10.1f\n' "cat 100 MB to one viewer (MB/s)" "$d_tp" "$n_tp" "$r_tp"
printf '%-42s %10s %10s\n' "  daemon / baseline" "" "$(ratio "$d_tp" "$n_tp")"
printf '%-42s %10s %10s %10s\n' "  daemon / raw PTY" "" "" "$(ratio "$d_tp" "$r_tp")"
printf '%-42s %10.3f %10.3f\n' "echo latency p50 over $keys keys (ms)" "$(median "${d_p50[@]}")" "$(median "${n_p50[@]}")"
printf '%-42s %10.3f %10.3f\n' "echo latency p99 over $keys keys (ms)" "$(median "${d_p99[@]}")" "$(median "${n_p99[@]}")"
printf '%-42s %10s %10s\n' "  every run p99 (ms), daemon | node-pty" "${d_p99[*]}" "${n_p99[*]}"
printf '%-42s %10s %10s\n' "  every run (MB/s), daemon | node-pty" "${d_mb[*]}" "${n_mb[*]}"
