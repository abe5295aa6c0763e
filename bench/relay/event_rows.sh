# The rows of event_goals.sh; sourced by it after its relays are started
# and their output checked (port_of, pid_of, is_wrong, rounds, seconds,
# bulk_fetches, wrk_threads, fresh_load, work).

median() {
  sort -g | awk '{ v[NR] = $1 }
    END { if (NR == 0) print "-"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# One load on the 4 KiB page; prints "requests/s p99-ms CPU-s-per-10k errors".
# wrk keeps connections alive, wrk-close sends "Connection: close", fresh
# opens a connection per request and closes it unannounced.
one_load() {  # tool, name, clients
  local port pid cpu0 cpu1 out threads
  port=$(port_of "$2"); pid=$(pid_of "$2")
  threads=$(( $3 < wrk_threads ? $3 : wrk_threads ))
  cpu0=$(cpu_ticks "$pid")
  case "$1" in
    wrk) out=$(wrk -t "$threads" -c "$3" -d "${seconds}s" --latency "http://127.0.0.1:$port/page4k.html") ;;
    wrk-close) out=$(wrk -t "$threads" -c "$3" -d "${seconds}s" --latency -H "Connection: close" \
                     "http://127.0.0.1:$port/page4k.html") ;;
    fresh) out=$("$fresh_load" "$port" /page4k.html "$3" "$seconds" "$threads") ;;
  esac
  cpu1=$(cpu_ticks "$pid")
  printf '== %s %s, %s client(s)\n%s\n' "$1" "$2" "$3" "$out" >> "${RAW_LOG:-/dev/null}"
  wrk_summary $((cpu1 - cpu0)) 99% 2 <<< "$out"
}

# The competitors take turns in every round; prints per name
# "name requests/s p99 CPU/10k errors", each the median over the rounds.
row_medians() {  # tool, clients, names...
  local tool=$1 clients=$2 name column
  shift 2
  : > "$work/rounds"
  for _ in $(seq "$rounds"); do
    for name in "$@"; do
      is_wrong "$name" || echo "$name $(one_load "$tool" "$name" "$clients")" >> "$work/rounds"
    done
  done
  for name in "$@"; do
    if is_wrong "$name"; then echo "$name wrong output - -"; continue; fi
    printf '%s' "$name"
    for column in 2 3 4 5; do
      printf ' %s' "$(awk -v n="$name" -v c=$column '$1 == n { print $c }' "$work/rounds" | median)"
    done
    echo
  done
}

pair_format='%-30s %10s %8s %8s %5s   %10s %8s %8s %5s %6s %6s\n'
pair_header() {  # title, valtro's label, the other's label
  echo
  printf "$pair_format" "$1" "$2 r/s" "p99 ms" "CPU/10k" "err" "$3 r/s" "p99 ms" "CPU/10k" "err" "ratio" "p99 x"
}
pair_row() {  # label, tool, clients, valtro's name, the other's name
  local a_rps a_p99 a_cpu a_err b_rps b_p99 b_cpu b_err
  row_medians "$2" "$3" "$4" "$5" > "$work/medians"
  read -r _ a_rps a_p99 a_cpu a_err < <(sed -n 1p "$work/medians")
  read -r _ b_rps b_p99 b_cpu b_err < <(sed -n 2p "$work/medians")
  printf "$pair_format" "$1" "$a_rps" "$a_p99" "$a_cpu" "$a_err" "$b_rps" "$b_p99" "$b_cpu" "$b_err" \
    "$(ratio "$a_rps" "$b_rps")" "$(ratio "$a_p99" "$b_p99")"
}

idle_rows() {
  local v=wrong n=wrong
  is_wrong events || v=$(python3 "$(dirname "$0")/idle_memory.py" "$(port_of events)" "$(pid_of events)" 10000)
  is_wrong proxy_keepalive ||
    n=$(python3 "$(dirname "$0")/idle_memory.py" "$(port_of proxy_keepalive)" "$(pid_of proxy_keepalive)" 10000)
  printf '%-42s %12s %12s\n' "idle connections, 10 000 open" "valtro kB" "nginx kB"
  printf '%-42s %12s %12s\n' "  resident memory per connection" "$v" "$n"
}

keep_alive_rows() {
  local clients
  pair_header "kept-alive 4 KiB, wrk" valtro nginx
  for clients in 1 16 64 120 1000 5000; do
    pair_row "  $clients client(s)" wrk "$clients" events proxy_keepalive
  done
}

# The machine's own limit: the origin asked directly, against valtro with
# a loop per core in front of it. CPU/10k of "origin" is the origin's.
direct_rows() {
  pair_header "kept-alive 4 KiB, Workers auto" valtro origin
  pair_row "  1000 client(s)" wrk 1000 events_per_core origin_direct
}

new_connection_rows() {
  local clients
  pair_header "new connection per request" valtro nginx
  echo "  client closes unannounced; no upstream reuse on either side"
  for clients in 1 120; do pair_row "  $clients client(s)" fresh "$clients" events fresh_proxy; done
  echo "  the same; valtro UpstreamKeepAlive 128, nginx keepalive 128"
  for clients in 1 120; do pair_row "  $clients client(s)" fresh "$clients" events_reuse proxy_keepalive; done
  echo "  wrk sending \"Connection: close\" (passed upstream); nginx without upstream keepalive"
  for clients in 1 120; do pair_row "  $clients client(s)" wrk-close "$clients" events fresh_proxy; done
  echo "  wrk sending \"Connection: close\"; valtro UpstreamKeepAlive 128 (kept upstream), nginx keepalive 128"
  for clients in 1 120; do pair_row "  $clients client(s)" wrk-close "$clients" events_reuse proxy_keepalive; done
}

# BULK_FETCHES fetches of the 64 MiB page kept alive on one connection;
# prints "MiB/s CPU-s-per-GiB".
one_bulk() {  # name
  local port pid start end cpu0 cpu1
  port=$(port_of "$1"); pid=$(pid_of "$1")
  cpu0=$(cpu_ticks "$pid"); start=$(date +%s.%N)
  curl -s --max-time 300 "http://127.0.0.1:$port/big.html?[1-$bulk_fetches]" > /dev/null
  end=$(date +%s.%N); cpu1=$(cpu_ticks "$pid")
  awk -v n="$bulk_fetches" -v s="$start" -v e="$end" -v c=$((cpu1 - cpu0)) -v hz="$ticks_per_second" \
    'BEGIN { mib = n * 64; printf "%.0f %.2f", mib / (e - s), (c / hz) / (mib / 1024) }'
}

bulk_rows() {
  local name rate cpu nginx_rate events_rate names="events two_thread one_thread proxy_keepalive"
  : > "$work/bulk"
  for _ in $(seq "$rounds"); do
    for name in $names; do is_wrong "$name" || echo "$name $(one_bulk "$name")" >> "$work/bulk"; done
  done
  bulk_median() { awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$work/bulk" | median; }
  nginx_rate=$(bulk_median proxy_keepalive 2)
  events_rate=$(bulk_median events 2)
  echo
  printf '%-42s %10s %10s %9s %12s\n' "bulk, 64 MiB CP 1251 page, one connection" "MiB/s" "CPU-s/GiB" "x nginx" "Workers 4 x"
  for name in $names; do
    rate=$(bulk_median "$name" 2); cpu=$(bulk_median "$name" 3)
    is_wrong "$name" && { rate=wrong; cpu=output; }
    printf '%-42s %10s %10s %9s %12s\n' "  $name" "$rate" "$cpu" "$(ratio "$rate" "$nginx_rate")" \
      "$(ratio "$events_rate" "$rate")"
  done
}
