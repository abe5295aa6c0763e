#!/usr/bin/env bash
# System calls a relay makes per request, in every relay mode of valtro (the
# event loop with one worker, with and without UpstreamKeepAlive) and in the
# nginx charset proxy (one worker, upstream keepalive 128): each runs under
# `strace -f -c` once with one request and once with N + 1, and the
# difference is divided by N. Two kinds of load: a new client connection per
# request (one curl each, which closes after its answer without announcing
# it), and N requests kept alive on one client connection (one curl, URL
# globbing). Each relay's answer is checked first.
#
# Usage: bench/connections/syscalls.sh [build-dir] [requests]
#        (needs nginx, curl, strace)
# Environment: MODES (default "0 1 workers workers-reuse nginx"), LOADS
# (default "new kept").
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

# The configuration lines of a mode: 0 two threads, 1 one thread, workers
# the event loop, workers-reuse the event loop keeping upstream connections.
mode_lines() {
  case "$1" in
    workers) echo "Workers = 1" ;;
    workers-reuse) printf 'Workers = 1\nUpstreamKeepAlive = 128\n' ;;
    *) echo "OneThread = $1" ;;
  esac
}

# Starts `mode` under strace in `dir`, listening on `port`; the tracer's pid
# goes into traced_pid.
start_traced() {  # mode, dir, port
  if [ "$1" = nginx ]; then
    cat > "$2/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $2/nginx.pid;
error_log $2/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html html; }
  include /etc/nginx/koi-win;
  client_body_temp_path $2/cb; proxy_temp_path $2/pt; fastcgi_temp_path $2/ft;
  uwsgi_temp_path $2/ut; scgi_temp_path $2/st;
  upstream origin { server 127.0.0.1:$origin_port; keepalive 128; }
  server { listen 127.0.0.1:$3;
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection "";
                 proxy_buffering on; proxy_max_temp_file_size 0;
                 source_charset windows-1251; charset koi8-r; override_charset on; } }
}
CONF
    strace -f -c -o "$2/strace.txt" "$nginx_bin" -p "$2" -e "$2/error.log" -c "$2/nginx.conf" &
  else
    cp "$build"/*.cdp "$2/"
    printf 'Port = %s\nProxy = 127.0.0.1\nProxyPort = %s\nUnattended = 1\nLog = nul\nFromCharset = 1251\nToCharset = 0\n%s\n' \
      "$3" "$origin_port" "$(mode_lines "$1")" > "$2/valtro.cfg"
    (cd "$2" && exec strace -f -c -o "$2/strace.txt" "$build/valtro" valtro.cfg) &
  fi
  traced_pid=$!
}

# Sends `n` requests in the load's way: new, a connection each; kept, all
# on one connection.
send_requests() {  # load, port, n
  if [ "$1" = new ]; then
    for _ in $(seq "$3"); do curl -s -o /dev/null "http://127.0.0.1:$2/page4k.html"; done
  else
    curl -s "http://127.0.0.1:$2/page4k.html?[1-$3]" > /dev/null
  fi
}

# Total system calls of one traced run of a relay serving `n` requests.
traced_calls() {  # mode, load, n
  local port dir pid
  port=$(free_port)
  dir="$work/run-$1-$2-$3"
  mkdir -p "$dir"
  start_traced "$1" "$dir" "$port"
  pid=$traced_pid
  wait_port "$port"
  curl -s -o "$dir/got" "http://127.0.0.1:$port/page4k.html"
  cmp -s "$dir/got" "$work/www/page4k.html" || { echo "FAIL: $1 answers with other bytes" >&2; exit 1; }
  send_requests "$2" "$port" $(($3 - 1))
  sleep 1
  # strace ignores the signal for its tracee; the relay itself must get it.
  kill -TERM $(ps -o pid= --ppid "$pid")
  wait "$pid" 2>/dev/null || true
  awk '$NF == "total" { print $4 }' "$dir/strace.txt"
  awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" { print $NF, $4 }' "$dir/strace.txt" > "$dir/per-call.txt"
}

report() {  # mode, load, label
  local base many
  base=$(traced_calls "$1" "$2" 1)
  many=$(traced_calls "$1" "$2" $((count + 1)))
  awk -v b="$base" -v m="$many" -v n="$count" -v l="$3" \
    'BEGIN { printf "  %-30s %7.1f system calls per request\n", l, (m - b) / n }'
  echo "    per request, by call:"
  awk -v n="$count" 'FNR == NR { base[$1] = $2; next }
    { d = ($2 - base[$1]) / n; if (d >= 0.05) printf "      %-18s %6.2f\n", $1, d }' \
    "$work/run-$1-$2-1/per-call.txt" "$work/run-$1-$2-$((count + 1))/per-call.txt" | sort -k2 -n -r
}

label() {  # mode
  case "$1" in
    0) echo two-thread ;;
    1) echo one-thread ;;
    workers) echo "Workers 1" ;;
    workers-reuse) echo "Workers 1, UpstreamKeepAlive" ;;
    nginx) echo "nginx charset proxy" ;;
  esac
}

for load in ${LOADS:-new kept}; do
  case "$load" in
    new) echo "$count requests for a 4 KiB page, each on a new client connection:" ;;
    kept) echo "$count requests for a 4 KiB page, kept alive on one client connection:" ;;
  esac
  for mode in ${MODES:-0 1 workers workers-reuse nginx}; do
    report "$mode" "$load" "$(label "$mode")"
  done
done
