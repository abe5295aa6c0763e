#!/usr/bin/env bash
# System calls the relay makes per new client connection, in every relay
# mode (the event loop with one worker): valtro runs under `strace -f -c` once with no client and once with
# N connections (one request each, a 4 KiB page from nginx), and the
# difference is divided by N. Each mode's answer is checked first.
#
# Usage: bench/connections/syscalls.sh [build-dir] [connections]
#        (needs nginx, curl, strace)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
count=${2:-500}
. "$(dirname "$0")/../setup.sh"
bench_needs nginx curl strace

bench_work_dir

origin_port=$(free_port)
mkdir -p "$work/www" "$work/origin"
head -c 4096 /dev/zero | tr '\0' 'x' > "$work/www/page4k.html"
cat > "$work/origin/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/origin/nginx.pid;
error_log $work/origin/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html html; }
  client_body_temp_path $work/origin/cb; proxy_temp_path $work/origin/pt; fastcgi_temp_path $work/origin/ft;
  uwsgi_temp_path $work/origin/ut; scgi_temp_path $work/origin/st;
  server { listen 127.0.0.1:$origin_port; root $work/www; }
}
CONF
"$nginx_bin" -p "$work/origin" -e "$work/origin/error.log" -c "$work/origin/nginx.conf" &
pids+=($!)
wait_port "$origin_port"

# The configuration line of a mode: 0 two threads, 1 one thread, workers
# the event loop.
mode_line() {
  case "$1" in
    workers) echo "Workers = 1" ;;
    *) echo "OneThread = $1" ;;
  esac
}

# Total system calls of one traced run of valtro serving `n` connections.
traced_calls() {  # mode, n
  local port dir pid
  port=$(free_port)
  dir="$work/run-$1-$2"
  mkdir -p "$dir"
  cp "$build"/*.cdp "$dir/"
  printf 'Port = %s\nProxy = 127.0.0.1\nProxyPort = %s\nUnattended = 1\nLog = nul\n%s\n' \
    "$port" "$origin_port" "$(mode_line "$1")" > "$dir/valtro.cfg"
  (cd "$dir" && exec strace -f -c -o "$dir/strace.txt" "$build/valtro" valtro.cfg) &
  pid=$!
  wait_port "$port"
  curl -s -o "$dir/got" "http://127.0.0.1:$port/page4k.html"
  cmp -s "$dir/got" "$work/www/page4k.html" || { echo "FAIL: relay answer differs" >&2; exit 1; }
  for _ in $(seq 2 "$2"); do curl -s -o /dev/null "http://127.0.0.1:$port/page4k.html"; done
  sleep 1
  # strace ignores the signal for its tracee; the relay itself must get it.
  kill -TERM $(ps -o pid= --ppid "$pid")
  wait "$pid" 2>/dev/null || true
  awk '$NF == "total" { print $4 }' "$dir/strace.txt"
  awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" { print $NF, $4 }' "$dir/strace.txt" > "$dir/per-call.txt"
}

report() {  # mode, label
  local base many
  base=$(traced_calls "$1" 1)
  many=$(traced_calls "$1" $((count + 1)))
  awk -v b="$base" -v m="$many" -v n="$count" -v l="$2" \
    'BEGIN { printf "  %-12s %7.1f system calls per new connection\n", l, (m - b) / n }'
  echo "    per connection, by call:"
  awk -v n="$count" 'FNR == NR { base[$1] = $2; next }
    { d = ($2 - base[$1]) / n; if (d >= 0.05) printf "      %-18s %6.2f\n", $1, d }' \
    "$work/run-$1-1/per-call.txt" "$work/run-$1-$((count + 1))/per-call.txt" | sort -k2 -n -r
}

echo "valtro, $count new connections, each one request for a 4 KiB page:"
report 0 two-thread
report 1 one-thread
report workers event-loop
