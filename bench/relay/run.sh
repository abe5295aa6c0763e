#!/usr/bin/env bash
# Relay benchmark, side by side in one run: valtro translating CP 1251 to
# KOI-8 against a second nginx recoding with its charset module, both in
# front of one origin nginx with several workers, so that the relay and not
# the origin is the limit. Loads:
#   - bulk: a 64 MiB CP 1251 page at 1 and at 64 connections at once
#     (MiB/s and the relay's CPU-seconds per GiB moved);
#   - chunked: the same 64 MiB sent chunked by the origin (SSI), 1 connection;
#   - kept-alive: a 4 KiB page, wrk with 1, 16, 64, 120, 1 000 and 5 000
#     clients (requests/s and p99 latency);
#   - new connection per request: the same page with "Connection: close",
#     1 and 120 clients.
# Every path's output is checked to be correctly translated before it is
# timed; the paths take turns, so that machine noise falls on both alike.
# First of all, the memory an idle connection costs each relay, with 10 000
# connections open (idle_memory.py), and then with connections that have
# each been served a page and are kept alive.
# Then a 64 MiB UTF-8 page converted to KOI-8, declared in its header and
# by an HTML5 META tag alone (utf8_rows.sh). Last, the
# bulk load from an HTTPS origin (nginx over TLS with a throwaway
# authority's certificate, made here with openssl): valtro with ProxyTls
# against the recoding nginx with proxy_pass https://.
#
# With BEFORE=<commit>, that commit's valtro is built in the run's temporary
# folder and measured beside this build's first (before_after.sh);
# BEFORE_ONLY=1 stops after those rows.
#
# Usage: bench/relay/run.sh [build-dir]   (needs nginx, curl, wrk, iconv, openssl, python3)
# Environment: SECONDS_PER_LOAD (wrk duration, default 5), BULK_ROUNDS
# (default 3), RELAY_ONE_THREAD=1 runs valtro with OneThread, RELAY_WORKERS
# (a number or auto) runs it in the event-loop mode with that many workers,
# and with it RELAY_UPSTREAM_KEEPALIVE (a number) keeps that many idle
# upstream connections per worker. EVENT_GOALS=1 instead runs every goal of
# the event-loop mode side by side with nginx in one run (event_goals.sh;
# QUICK=1 there for a short run). ROWS=quote runs the output checks and then
# the quote row alone.
set -euo pipefail
if [ "${EVENT_GOALS:-0}" = 1 ]; then exec "$(dirname "$0")/event_goals.sh" "$@"; fi
# 5 000 clients and their upstream connections need the descriptors.
ulimit -n 30000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

build=$(cd "${1:-build}" && pwd)
. "$(dirname "$0")/../setup.sh"
bench_needs nginx curl wrk iconv openssl python3
seconds_per_load=${SECONDS_PER_LOAD:-5}
bulk_rounds=${BULK_ROUNDS:-3}
workers=4
ticks_per_second=$(getconf CLK_TCK)

bench_work_dir

. "$(dirname "$0")/utf8_rows.sh"
. "$(dirname "$0")/before_after.sh"
. "$(dirname "$0")/quote_rows.sh"

origin_port=$(free_port)
proxy_port=$(free_port)
relay_port=$(free_port)
tls_origin_port=$(free_port)
tls_proxy_port=$(free_port)
tls_relay_port=$(free_port)
fresh_proxy_port=$(free_port)

mkdir -p "$work/www/ssi"
big_page "$work/www/big.html" "$work/expected-big.koi8"
small_page "$work/www/page4k.html" "$work/expected-4k.koi8"
# The SSI page is the big page and nothing else, sent without a length.
printf '<!--# include virtual="/big.html" -->' > "$work/www/ssi/big.html"

nginx_conf origin "server { listen 127.0.0.1:$origin_port backlog=4096; root $work/www; charset windows-1251;
    location /ssi/ { ssi on; } }"
nginx_conf proxy "$(charset_proxy_server "$proxy_port" keepalive)"
# Without upstream keepalive the proxy, like valtro, connects to the origin
# for every client connection, which the new-connection loads compare too.
nginx_conf fresh_proxy "$(charset_proxy_server "$fresh_proxy_port" fresh)"
# Enough thread slots for 120 clients whose connections come and go.
valtro_bench_config "$work/valtro.cfg" "$relay_port" "OneThread ${RELAY_ONE_THREAD:-0}
Workers ${RELAY_WORKERS:-0}
UpstreamKeepAlive ${RELAY_UPSTREAM_KEEPALIVE:-0}"
(cd "$build" && exec ./valtro "$work/valtro.cfg") </dev/null >/dev/null 2>&1 &
pids+=($!)
valtro_pid=$!

# The HTTPS origin: an elliptic-curve authority and a certificate for localhost.
(cd "$work" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj '/CN=bench CA' &&
  openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out server.key &&
  openssl req -new -key server.key -subj '/CN=localhost' -out server.csr &&
  printf 'subjectAltName=DNS:localhost\n' > server.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
    -out server.pem) >/dev/null 2>&1
chmod 644 "$work/server.key"
nginx_conf tls_origin "server { listen 127.0.0.1:$tls_origin_port ssl backlog=4096; ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key; root $work/www; charset windows-1251; }"
nginx_conf tls_proxy "upstream tls_origin { server 127.0.0.1:$tls_origin_port; keepalive 128; }
  server { listen 127.0.0.1:$tls_proxy_port backlog=4096;
    location / { proxy_pass https://tls_origin; proxy_http_version 1.1; proxy_set_header Connection \"\";
                 proxy_ssl_server_name on; proxy_ssl_name localhost; proxy_ssl_verify on;
                 proxy_ssl_trusted_certificate $work/ca.pem; proxy_ssl_session_reuse on;
                 proxy_buffering on; proxy_max_temp_file_size 0;
                 source_charset windows-1251; charset koi8-r; override_charset on; } }"
cat > "$work/valtro-tls.cfg" <<CFG
Port $tls_relay_port
Proxy localhost
ProxyPort $tls_origin_port
ProxyTls yes
ProxyCaFile $work/ca.pem
OneThread ${RELAY_ONE_THREAD:-0}
Workers ${RELAY_WORKERS:-0}
UpstreamKeepAlive ${RELAY_UPSTREAM_KEEPALIVE:-0}
MaxConnections 12000
MaxPerAddress 12000
FromCharset 1251
ToCharset 0
Log nul
Unattended yes
MaxThreads 1024
CFG
(cd "$build" && exec ./valtro "$work/valtro-tls.cfg") </dev/null >/dev/null 2>&1 &
pids+=($!)
valtro_tls_pid=$!
for port in "$origin_port" "$proxy_port" "$fresh_proxy_port" "$relay_port" "$tls_origin_port" "$tls_proxy_port" "$tls_relay_port"; do
  wait_port "$port"
done
utf8_start
if [ -n "${BEFORE:-}" ]; then before_start; fi
quote_start

# --- output checks -------------------------------------------------------

# A path that delivers wrong bytes is not timed; its rows say so.
wrong=" "
fetch_matches() {  # port, path, expected file, [curl options]
  local port=$1 path=$2 expected=$3
  shift 3
  curl -sS --max-time 60 "$@" "http://127.0.0.1:$port$path" -o "$work/got" -D "$work/got-header" &&
    cmp -s "$work/got" "$expected"
}
check() {  # port, path, expected file, label, [curl options]
  local port=$1 path=$2 expected=$3 label=$4
  shift 4
  if ! fetch_matches "$port" "$path" "$expected" "$@"; then
    echo "WRONG OUTPUT: $label did not deliver the expected bytes for $path $*" >&2
    wrong+="$port$path$* "
  fi
}
is_wrong() { case "$wrong" in *" $1 "*) return 0 ;; *) return 1 ;; esac; }  # port+path+options

fetch_matches "$origin_port" /big.html "$work/www/big.html" || { echo "FAIL: the origin serves the wrong page" >&2; exit 1; }
fetch_matches "$origin_port" /ssi/big.html "$work/www/big.html" || { echo "FAIL: the origin's SSI page is wrong" >&2; exit 1; }
grep -qi '^transfer-encoding: *chunked' "$work/got-header" || { echo "FAIL: the origin did not chunk /ssi/big.html" >&2; exit 1; }
for path in /big.html /ssi/big.html; do
  check "$relay_port" "$path" "$work/expected-big.koi8" "valtro"
  check "$proxy_port" "$path" "$work/expected-big.koi8" "nginx charset proxy"
done
check "$tls_relay_port" /big.html "$work/expected-big.koi8" "valtro with ProxyTls"
check "$tls_proxy_port" /big.html "$work/expected-big.koi8" "nginx charset proxy with proxy_pass https"
check "$fresh_proxy_port" /page4k.html "$work/expected-4k.koi8" "nginx charset proxy without upstream keepalive" \
  -H "Connection: close"
for port in "$relay_port" "$proxy_port"; do
  check "$port" /page4k.html "$work/expected-4k.koi8" "the relay on port $port"
  check "$port" /page4k.html "$work/expected-4k.koi8" "the relay on port $port" -H "Connection: close"
done
utf8_check
if [ -n "${BEFORE:-}" ]; then before_check; fi
quote_check

# --- measurement helpers -------------------------------------------------

relay_pid() {  # port -> the pid whose CPU counts for it
  case "$1" in
    "$relay_port") echo "$valtro_pid" ;;
    "$tls_relay_port") echo "$valtro_tls_pid" ;;
    "$tls_proxy_port") echo "$tls_proxy_pid" ;;
    "$fresh_proxy_port") echo "$fresh_proxy_pid" ;;
    "$quote_relay_port") echo "$quote_valtro_pid" ;;
    *) echo "$proxy_pid" ;;
  esac
}
now() { date +%s.%N; }

# Fetches the page over `connections` connections at once, BULK_ROUNDS times;
# prints "MiB/s CPU-s-per-GiB".
bulk() {  # port, path, connections
  local port=$1 path=$2 connections=$3 pid start end cpu0 cpu1 fetches
  pid=$(relay_pid "$port")
  cpu0=$(cpu_ticks "$pid"); start=$(now)
  for _ in $(seq "$bulk_rounds"); do
    fetches=()
    for _ in $(seq "$connections"); do
      curl -s --max-time 120 -o /dev/null "http://127.0.0.1:$port$path" &
      fetches+=($!)
    done
    wait "${fetches[@]}"
  done
  end=$(now); cpu1=$(cpu_ticks "$pid")
  awk -v n=$((connections * bulk_rounds)) -v s="$start" -v e="$end" -v c=$((cpu1 - cpu0)) -v hz="$ticks_per_second" \
    'BEGIN { mib = n * 64; printf "%.0f %.2f", mib / (e - s), (c / hz) / (mib / 1024) }'
}
# wrk on the 4 KiB page; prints "requests/s p99-ms CPU-s-per-10k-requests errors".
load() {  # port, clients, [extra wrk options]
  local port=$1 clients=$2 pid out cpu0 cpu1
  shift 2
  pid=$(relay_pid "$port")
  cpu0=$(cpu_ticks "$pid")
  out=$(wrk -t "$(( clients < workers ? clients : workers ))" -c "$clients" -d "${seconds_per_load}s" --latency "$@" \
        "http://127.0.0.1:$port/page4k.html")
  cpu1=$(cpu_ticks "$pid")
  wrk_summary $((cpu1 - cpu0)) 99% 2 <<< "$out"
}

# --- the run -------------------------------------------------------------

if [ "${ROWS:-}" = quote ]; then
  printf '%-34s %12s %12s %8s   %12s %12s %8s\n' "bulk, 64 MiB CP 1251 page" "valtro MiB/s" "CPU-s/GiB" "" "nginx MiB/s" "CPU-s/GiB" "ratio"
  quote_rows
  exit 0
fi

if [ -n "${BEFORE:-}" ]; then
  before_rows
  # BEFORE_ONLY=1: the comparison alone.
  if [ -n "${BEFORE_ONLY:-}" ]; then exit 0; fi
fi

# Measured first: after the loads, freed memory the allocators keep would
# hide what new connections cost.
idle_valtro=$(python3 "$(dirname "$0")/idle_memory.py" "$relay_port" "$valtro_pid" 10000)
idle_nginx=$(python3 "$(dirname "$0")/idle_memory.py" "$proxy_port" "$proxy_pid" 10000)
# Then connections that have each been served the 4 KiB page and stay open:
# each holds an upstream connection too, so as many as the limit fits.
served_count=$(( ($(ulimit -n) - 200) / 2 ))
[ "$served_count" -gt 10000 ] && served_count=10000
served_valtro=$(python3 "$(dirname "$0")/idle_memory.py" "$relay_port" "$valtro_pid" "$served_count" /page4k.html)
served_nginx=$(python3 "$(dirname "$0")/idle_memory.py" "$proxy_port" "$proxy_pid" "$served_count" /page4k.html)

mode=$([ "${RELAY_ONE_THREAD:-0}" = 1 ] && echo OneThread || echo two-thread)
[ "${RELAY_WORKERS:-0}" != 0 ] && mode="event-loop, Workers ${RELAY_WORKERS}, UpstreamKeepAlive ${RELAY_UPSTREAM_KEEPALIVE:-0}"
echo "valtro ($mode mode) against the nginx charset proxy ($workers workers); origin nginx, $workers workers"
echo
printf '%-34s %12s %12s %8s   %12s %12s %8s\n' "bulk, 64 MiB CP 1251 page" "valtro MiB/s" "CPU-s/GiB" "" "nginx MiB/s" "CPU-s/GiB" "ratio"
for row in "/big.html 1 counted" "/big.html 64 counted" "/ssi/big.html 1 chunked"; do
  set -- $row
  v_rate=wrong v_cpu=output p_rate=wrong p_cpu=output
  is_wrong "$relay_port$1" || read -r v_rate v_cpu <<< "$(bulk "$relay_port" "$1" "$2")"
  is_wrong "$proxy_port$1" || read -r p_rate p_cpu <<< "$(bulk "$proxy_port" "$1" "$2")"
  printf '%-34s %12s %12s %8s   %12s %12s %8s\n' "  $3, $2 connection(s)" "$v_rate" "$v_cpu" "" "$p_rate" "$p_cpu" \
    "$(ratio "$v_rate" "$p_rate")"
done
# From the HTTPS origin, valtro in the same relay mode as above.
v_rate=wrong v_cpu=output p_rate=wrong p_cpu=output
is_wrong "$tls_relay_port/big.html" || read -r v_rate v_cpu <<< "$(bulk "$tls_relay_port" /big.html 1)"
is_wrong "$tls_proxy_port/big.html" || read -r p_rate p_cpu <<< "$(bulk "$tls_proxy_port" /big.html 1)"
printf '%-34s %12s %12s %8s   %12s %12s %8s\n' "  from https, 1 connection(s)" "$v_rate" "$v_cpu" "" "$p_rate" "$p_cpu" \
  "$(ratio "$v_rate" "$p_rate")"
quote_rows
utf8_rows
echo
printf '%-34s %10s %8s %8s %4s   %10s %8s %8s %4s %7s\n' "4 KiB page, ${seconds_per_load} s per load" \
  "valtro r/s" "p99 ms" "CPU/10k" "err" "nginx r/s" "p99 ms" "CPU/10k" "err" "ratio"
for row in "1 kept-alive" "16 kept-alive" "64 kept-alive" "120 kept-alive" "1000 kept-alive" "5000 kept-alive" \
           "1 new-connection" "120 new-connection"; do
  set -- $row
  extra=()
  [ "$2" = new-connection ] && extra=(-H "Connection: close")
  v_rps=wrong v_p99=output v_cpu=- v_err=- p_rps=wrong p_p99=output p_cpu=- p_err=-
  is_wrong "$relay_port/page4k.html${extra[*]}" || read -r v_rps v_p99 v_cpu v_err <<< "$(load "$relay_port" "$1" "${extra[@]}")"
  is_wrong "$proxy_port/page4k.html${extra[*]}" || read -r p_rps p_p99 p_cpu p_err <<< "$(load "$proxy_port" "$1" "${extra[@]}")"
  printf '%-34s %10s %8s %8s %4s   %10s %8s %8s %4s %7s\n' "  $2, $1 client(s)" "$v_rps" "$v_p99" "$v_cpu" "$v_err" \
    "$p_rps" "$p_p99" "$p_cpu" "$p_err" "$(ratio "$v_rps" "$p_rps")"
done
echo
# Without UpstreamKeepAlive valtro keeps no upstream connections: each
# client connection gets its own. This is the nginx proxy doing the same.
printf '%-34s %10s %8s %8s %4s   %10s %8s %8s %4s %7s\n' "the same, nginx without upstream keepalive" \
  "valtro r/s" "p99 ms" "CPU/10k" "err" "nginx r/s" "p99 ms" "CPU/10k" "err" "ratio"
for clients in 1 120; do
  v_rps=wrong v_p99=output v_cpu=- v_err=- p_rps=wrong p_p99=output p_cpu=- p_err=-
  is_wrong "$relay_port/page4k.html-H Connection: close" ||
    read -r v_rps v_p99 v_cpu v_err <<< "$(load "$relay_port" "$clients" -H "Connection: close")"
  is_wrong "$fresh_proxy_port/page4k.html-H Connection: close" ||
    read -r p_rps p_p99 p_cpu p_err <<< "$(load "$fresh_proxy_port" "$clients" -H "Connection: close")"
  printf '%-34s %10s %8s %8s %4s   %10s %8s %8s %4s %7s\n' "  new-connection, $clients client(s)" "$v_rps" "$v_p99" \
    "$v_cpu" "$v_err" "$p_rps" "$p_p99" "$p_cpu" "$p_err" "$(ratio "$v_rps" "$p_rps")"
done
echo
printf '%-34s %12s %12s\n' "idle connections, 10 000 open" "valtro kB" "nginx kB"
printf '%-34s %12s %12s\n' "  resident memory per connection" "$idle_valtro" "$idle_nginx"
printf '%-34s %12s %12s\n' "  after a page ($served_count open)" "$served_valtro" "$served_nginx"
echo
echo "ratio: valtro / nginx charset proxy (higher is better for valtro); CPU counts the relay's own process(es) only"
