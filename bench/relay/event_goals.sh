#!/usr/bin/env bash
# The event-loop mode side by side with the nginx charset proxy (4 workers)
# in one run, valtro with `Workers 4` translating CP 1251 to KOI-8, both in
# front of one origin nginx (4 workers). Every path's output is checked
# before anything is timed. Each load row runs ROUNDS rounds in which the
# competitors take turns back to back, so that the noise of a shared machine
# falls on all alike; a row prints the median of each column over the
# rounds, the CPU-seconds per 10 000 requests of each relay process beside
# its rate, and the ratios. Rows:
#   - memory per idle connection, 10 000 open (idle_memory.py), first,
#     before any load has grown the allocators;
#   - kept-alive 4 KiB, wrk, 1 to 5 000 clients (r/s, p99);
#   - wrk at 1 000 clients against valtro with one worker per core
#     (`Workers auto`) and against the origin directly;
#   - new connection per request, 1 and 120 clients: clients that close
#     after each answer without announcing it (valtro_bench_fresh_load),
#     valtro against nginx without upstream keepalive, then valtro with
#     `UpstreamKeepAlive 128` against nginx with `keepalive 128`; and wrk
#     sending "Connection: close", which the relay passes upstream;
#   - bulk: a 64 MiB page on one connection, valtro in all three modes
#     against nginx (MiB/s, CPU-seconds per GiB);
#   - system calls per request (bench/connections/syscalls.sh).
#
# Usage: bench/relay/event_goals.sh [build-dir]
#        (needs nginx, curl, wrk, iconv, strace, python3, and the build's
#        bench/connections/valtro_bench_fresh_load)
# Environment: QUICK=1 (about 3 minutes: 2 s loads, one round), ROUNDS,
# SECONDS_PER_LOAD, BULK_FETCHES (64 MiB fetches per round and path),
# SYSCALL_REQUESTS, RAW_LOG (a file that gets every load's own output, to
# see which kind of socket error a row counted), EVENT_ROWS (the rows to
# run, of "idle keep_alive direct new_connection bulk"; all by default),
# SYSCALLS=0 (no system-call counts).
set -euo pipefail
# 5 000 clients, their upstream connections and 10 000 idle ones.
ulimit -n 30000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

build=$(cd "${1:-build}" && pwd)
. "$(dirname "$0")/../setup.sh"
bench_needs nginx curl wrk iconv strace python3
fresh_load="$build/bench/connections/valtro_bench_fresh_load"
[ -x "$fresh_load" ] || { echo "build $fresh_load first" >&2; exit 1; }
if [ "${QUICK:-0}" = 1 ]; then
  rounds=${ROUNDS:-1} seconds=${SECONDS_PER_LOAD:-2} bulk_fetches=${BULK_FETCHES:-1}
  syscall_requests=${SYSCALL_REQUESTS:-100}
else
  rounds=${ROUNDS:-3} seconds=${SECONDS_PER_LOAD:-5} bulk_fetches=${BULK_FETCHES:-3}
  syscall_requests=${SYSCALL_REQUESTS:-300}
fi
workers=4
wrk_threads=4
ticks_per_second=$(getconf CLK_TCK)

bench_work_dir

origin_port=$(free_port)
proxy_port=$(free_port)
fresh_proxy_port=$(free_port)

mkdir -p "$work/www"
{
  printf '<html><head><title>bench</title></head><body>\n'
  awk -v l="$bench_line" 'BEGIN { for (i = 0; i < 470000; i++) print l }'
} | iconv -f UTF-8 -t CP1251 > "$work/www/big.html"
truncate -s $((64 * 1024 * 1024)) "$work/www/big.html"
iconv -f CP1251 -t KOI8-R "$work/www/big.html" > "$work/expected-big.koi8"
small_page "$work/www/page4k.html" "$work/expected-4k.koi8"

nginx_conf origin "server { listen 127.0.0.1:$origin_port backlog=4096; root $work/www; charset windows-1251; }"
nginx_conf proxy "upstream origin { server 127.0.0.1:$origin_port; keepalive 128; }
  server { listen 127.0.0.1:$proxy_port backlog=4096;
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\";
                 proxy_buffering on; proxy_max_temp_file_size 0;
                 source_charset windows-1251; charset koi8-r; override_charset on; } }"
nginx_conf fresh_proxy "server { listen 127.0.0.1:$fresh_proxy_port backlog=4096;
    location / { proxy_pass http://127.0.0.1:$origin_port; proxy_http_version 1.1;
                 proxy_buffering on; proxy_max_temp_file_size 0;
                 source_charset windows-1251; charset koi8-r; override_charset on; } }"

# Starts a valtro called `name` with the given mode lines; sets
# <name>_port and <name>_pid.
start_valtro() {  # name, configuration lines
  local port
  port=$(free_port)
  cat > "$work/$1.cfg" <<CFG
Port $port
Proxy 127.0.0.1
ProxyPort $origin_port
FromCharset 1251
ToCharset 0
Log nul
Unattended yes
MaxThreads 1024
MaxConnections 12000
MaxPerAddress 12000
$2
CFG
  (cd "$build" && exec ./valtro "$work/$1.cfg") </dev/null >/dev/null 2>&1 &
  pids+=($!)
  eval "${1}_pid=$! ${1}_port=$port"
}
start_valtro events "Workers 4"
start_valtro events_reuse "Workers 4
UpstreamKeepAlive 128"
start_valtro events_per_core "Workers auto"
start_valtro two_thread "Workers 0
OneThread 0"
start_valtro one_thread "Workers 0
OneThread 1"
origin_direct_port=$origin_port origin_direct_pid=$origin_pid
proxy_keepalive_port=$proxy_port proxy_keepalive_pid=$proxy_pid
for name in origin_direct proxy_keepalive fresh_proxy events events_reuse events_per_core two_thread one_thread; do
  eval "wait_port \$${name}_port"
done
port_of() { eval "echo \$${1}_port"; }
pid_of() { eval "echo \$${1}_pid"; }

# --- output checks -------------------------------------------------------

# A path that delivers wrong bytes is not timed; its rows say so.
wrong=" "
check() {  # name, path, expected file, [curl options]
  local name=$1 path=$2 expected=$3
  shift 3
  if ! curl -sS --max-time 60 "$@" "http://127.0.0.1:$(port_of "$name")$path" -o "$work/got" ||
     ! cmp -s "$work/got" "$expected"; then
    echo "WRONG OUTPUT: $name did not deliver the expected bytes for $path $*" >&2
    wrong+="$name "
  fi
}
is_wrong() { case "$wrong" in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

check origin_direct /page4k.html "$work/www/page4k.html"
check origin_direct /big.html "$work/www/big.html"
for name in proxy_keepalive fresh_proxy events events_reuse events_per_core two_thread one_thread; do
  check "$name" /page4k.html "$work/expected-4k.koi8"
  check "$name" /page4k.html "$work/expected-4k.koi8" -H "Connection: close"
  check "$name" /big.html "$work/expected-big.koi8"
done
# The new-connection client checks status and length; its bytes are
# checked here once per path through a real fetch of the same request.
for name in events events_reuse fresh_proxy proxy_keepalive; do
  out=$("$fresh_load" "$(port_of "$name")" /page4k.html 1 1 1)
  grep -q "Socket errors: connect 0, read 0, write 0" <<< "$out" && ! grep -q Non-2xx <<< "$out" ||
    { echo "WRONG OUTPUT: the new-connection client failed against $name" >&2; wrong+="$name "; }
done

. "$(dirname "$0")/event_rows.sh"

echo "valtro (event-loop mode) against the nginx charset proxy, $workers workers each; origin nginx, $workers workers"
echo "$(nproc) cores; median of $rounds round(s), ${seconds} s per load; wrk -t $wrk_threads"
echo
for row in ${EVENT_ROWS:-idle keep_alive direct new_connection bulk}; do "${row}_rows"; done
echo
echo "ratio: valtro / the other (higher is better for valtro); p99 x: valtro's p99 / the other's (lower is"
echo "better); CPU/10k: CPU-seconds of that relay's own process(es) per 10 000 requests"
echo
[ "${SYSCALLS:-1}" = 0 ] || "$(dirname "$0")/../connections/syscalls.sh" "$build" "$syscall_requests"
