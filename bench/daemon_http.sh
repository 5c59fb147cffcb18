#!/usr/bin/env bash
# The local API's own cost, each figure beside a baseline measured in the same run:
#  - /health requests per second and p99 latency under wrk, beside nginx (one worker) serving the
#    same JSON body from a file on loopback;
#  - idle resident memory of the daemon after start;
#  - time from exec to the first /health answer.
# Usage: bench/daemon_http.sh [build-dir]   (targets: rps >= 0.5 x nginx, idle RSS <= 20 MB)
set -euo pipefail
build=${1:-build}
daemon="$build/obrik-daemon"
[ -x "$daemon" ] || { echo "build the daemon first ($daemon missing)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh installs it)"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is missing"; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"  # nginx's worker runs as an unprivileged user when started as root
cleanup() {
  [ -n "${dpid:-}" ] && kill "$dpid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits for a URL to answer, at most 20 s (a server that never comes up fails the bench, not hangs it).
wait_for() {
  for _ in $(seq 4000); do curl -fs "$1" -o "${2:-/dev/null}" && return 0; sleep 0.005; done
  echo "no answer from $1"; exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dport=$(free_port)
nport=$(free_port)

now_ns() { date +%s%N; }
start=$(now_ns)
HOME="$work" OBRIK_CONFIG_DIR="$work/cfg" OBRIK_DAEMON_PORT=$dport "$daemon" >"$work/daemon.out" 2>&1 &
dpid=$!
wait_for "http://127.0.0.1:$dport/health" "$work/health.json"
first_ms=$(( ($(now_ns) - start) / 1000000 ))
sleep 1
rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$dpid/status)

# nginx with one worker, serving the same answer body.
cp "$work/health.json" "$work/health"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    location = /health { default_type application/json; root $work; }
  }
}
CONF
"$NGINX" -c "$work/nginx.conf" -p "$work"
wait_for "http://127.0.0.1:$nport/health"

run_wrk() { wrk -t1 -c32 -d"${BENCH_SECONDS:-10}"s --latency "$1" 2>&1; }
d_out=$(run_wrk "http://127.0.0.1:$dport/health")
n_out=$(run_wrk "http://127.0.0.1:$nport/health")
rps() { awk '/Requests\/sec/ {print $2}' <<<"$1"; }
p99() { awk '$1=="99%" {print $2}' <<<"$1"; }
d_rps=$(rps "$d_out"); n_rps=$(rps "$n_out")

printf '%-34s %12s %12s %8s\n' "figure" "daemon" "nginx" "ratio"
printf '%-34s %12s %12s %8s\n' "/health requests per second" "$d_rps" "$n_rps" "$(awk -v a="$d_rps" -v b="$n_rps" 'BEGIN{printf "%.2f", a/b}')"
printf '%-34s %12s %12s\n' "/health p99 latency" "$(p99 "$d_out")" "$(p99 "$n_out")"
printf '%-34s %12s\n' "idle RSS after start (MB)" "$(awk -v k="$rss_kb" 'BEGIN{printf "%.1f", k/1024}')"
printf '%-34s %12s\n' "exec to first /health (ms)" "$first_ms"
