#!/usr/bin/env bash
# New-connection load only, quicker than bench/relay/run.sh and in rounds:
# a 4 KiB CP 1251 page with "Connection: close", valtro in both relay modes
# against the nginx charset proxy without upstream keepalive (like valtro,
# it connects to the origin for every client connection), all in front of
# one origin nginx. Each path's output is checked first. The paths take
# turns in every round, so that machine noise falls on all alike; each row
# prints the median over the rounds of requests/s, p50 latency and the
# relay's CPU-seconds per 10k requests, and the ratio to nginx.
#
# Usage: bench/connections/latency.sh [build-dir]   (needs nginx, curl, wrk, iconv)
# Environment: ROUNDS (default 5), SECONDS_PER_LOAD (default 2), CLIENTS
# (default "1 120").
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
. "$(dirname "$0")/../setup.sh"
bench_needs nginx curl wrk iconv
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_LOAD:-2}
clients_list=${CLIENTS:-1 120}
workers=4

bench_work_dir

origin_port=$(free_port)
nginx_port=$(free_port)
two_port=$(free_port)
one_port=$(free_port)

mkdir -p "$work/www"
small_page "$work/www/page4k.html" "$work/expected.koi8"

nginx_conf origin "server { listen 127.0.0.1:$origin_port backlog=4096; root $work/www; charset windows-1251; }"
nginx_conf proxy "$(charset_proxy_server "$nginx_port" fresh)"

start_valtro() {  # port, one_thread -> pid in valtro_pid
  valtro_bench_config "$work/valtro-$1.cfg" "$1" "OneThread $2"
  (cd "$build" && exec ./valtro "$work/valtro-$1.cfg") </dev/null >/dev/null 2>&1 &
  pids+=($!)
  valtro_pid=$!
}
start_valtro "$two_port" 0; two_pid=$valtro_pid
start_valtro "$one_port" 1; one_pid=$valtro_pid
for port in "$origin_port" "$nginx_port" "$two_port" "$one_port"; do wait_port "$port"; done

for port in "$nginx_port" "$two_port" "$one_port"; do
  curl -sS --max-time 10 -H "Connection: close" "http://127.0.0.1:$port/page4k.html" -o "$work/got"
  cmp -s "$work/got" "$work/expected.koi8" || { echo "FAIL: the relay on port $port delivers wrong bytes" >&2; exit 1; }
done

# One wrk load; prints "requests/s p50-ms CPU-s-per-10k errors".
load() {  # port, pid, clients
  local out cpu0 cpu1
  cpu0=$(cpu_ticks "$2")
  out=$(wrk -t "$(( $3 < workers ? $3 : workers ))" -c "$3" -d "${seconds}s" --latency -H "Connection: close" \
        "http://127.0.0.1:$1/page4k.html")
  cpu1=$(cpu_ticks "$2")
  wrk_summary $((cpu1 - cpu0)) 50% 3 <<< "$out"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "new connection per request, 4 KiB page; median of $rounds rounds of ${seconds} s"
printf '%-26s %10s %9s %8s %5s %7s %9s\n' "" "req/s" "p50 ms" "CPU/10k" "err" "r/s x" "p50 x"
for clients in $clients_list; do
  : > "$work/rows"
  for _ in $(seq "$rounds"); do
    for path in "nginx $nginx_port $proxy_pid" "two-thread $two_port $two_pid" "one-thread $one_port $one_pid"; do
      set -- $path
      echo "$1 $(load "$2" "$3" "$clients")" >> "$work/rows"
    done
  done
  for name in nginx two-thread one-thread; do
    for column in 2 3 4 5; do
      eval "m$column=\$(awk -v n=$name -v c=$column '\$1 == n { print \$c }' \"$work/rows\" | median)"
    done
    [ "$name" = nginx ] && { n_rps=$m2; n_p50=$m3; }
    printf '%-26s %10s %9s %8s %5s %7s %9s\n' "  $name, $clients client(s)" "$m2" "$m3" "$m4" "$m5" \
      "$(ratio "$m2" "$n_rps")" "$(ratio "$m3" "$n_p50")"
  done
done
echo
echo "nginx: the charset proxy without upstream keepalive. r/s x: requests/s against nginx (higher is"
echo "better); p50 x: p50 latency against nginx (lower is better); CPU counts the relay's own process(es)"
