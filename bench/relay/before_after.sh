# The before-and-after rows of the relay benchmark, sourced by run.sh when
# BEFORE names a commit: that commit is built in a temporary folder outside
# the work tree (only its valtro target), and its valtro runs beside the one
# being measured, in the same relay mode and with the same configurations,
# in front of the same origins. Rows: bulk and chunked 64 MiB CP 1251 pages,
# the kept-alive 4 KiB page, the HTML5-declared 64 MiB UTF-8 page to
# KOI-8, and the quote page of quote_rows.sh converted. The two take turns on every row, so machine noise falls on both.
# Uses what run.sh set up: work, build, pids, the origin ports, the valtro
# configurations, free_port, wait_port, utf8_bulk, wrk_summary, cpu_ticks,
# ratio, workers, seconds_per_load.

# Builds the commit into before_build, in the run's temporary folder, which
# goes with the run.
before_prepare() {  # commit
  local repo source
  repo=$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)
  source="$work/before/source"
  before_build="$work/before/build"
  mkdir -p "$source"
  git -C "$repo" archive "$1" | tar -x -C "$source"
  cmake -S "$source" -B "$before_build" >/dev/null
  cmake --build "$before_build" --target valtro -j"$(nproc)" >/dev/null ||
    { echo "FAIL: commit $1 does not build" >&2; exit 1; }
}

# Starts a valtro of the given build with a configuration whose Port line
# is replaced; prints "port pid".
before_start_relay() {  # build dir, configuration, name
  local port
  port=$(free_port)
  sed "s/^Port .*/Port $port/" "$2" > "$work/$3.cfg"
  (cd "$1" && exec ./valtro "$work/$3.cfg") </dev/null >/dev/null 2>&1 &
  pids+=($!)
  echo "$port $!"
}

before_start() {
  before_prepare "$BEFORE"
  read -r before_port before_pid <<< "$(before_start_relay "$before_build" "$work/valtro.cfg" before)"
  read -r after_port after_pid <<< "$(before_start_relay "$build" "$work/valtro.cfg" after)"
  read -r before_html5_port before_html5_pid <<< \
    "$(before_start_relay "$before_build" "$work/valtro-html5.cfg" before-html5)"
  read -r after_html5_port after_html5_pid <<< "$(before_start_relay "$build" "$work/valtro-html5.cfg" after-html5)"
  # Started in command substitutions, so their pids are added here.
  pids+=("$before_pid" "$after_pid" "$before_html5_pid" "$after_html5_pid")
  local port
  for port in "$before_port" "$after_port" "$before_html5_port" "$after_html5_port"; do wait_port "$port"; done
}

# The quote page's relays (LosslessSingleByte), once quote_start has
# written their configuration.
before_quotes_start() {
  read -r before_quotes_port before_quotes_pid <<< \
    "$(before_start_relay "$before_build" "$work/valtro-quotes.cfg" before-quotes)"
  read -r after_quotes_port after_quotes_pid <<< "$(before_start_relay "$build" "$work/valtro-quotes.cfg" after-quotes)"
  pids+=("$before_quotes_pid" "$after_quotes_pid")
  wait_port "$before_quotes_port"
  wait_port "$after_quotes_port"
}

# Both builds must deliver the same right bytes before they are timed.
before_check() {
  local port
  for port in "$before_port" "$after_port"; do
    for path in /big.html /ssi/big.html; do
      curl -sS --max-time 60 "http://127.0.0.1:$port$path" -o "$work/got-ba" &&
        cmp -s "$work/got-ba" "$work/expected-big.koi8" ||
        { echo "FAIL: the valtro on port $port delivered wrong bytes for $path" >&2; exit 1; }
    done
  done
  for port in "$before_html5_port" "$after_html5_port"; do
    curl -sS --max-time 60 "http://127.0.0.1:$port/html5/big.html" -o "$work/got-ba" &&
      iconv -f KOI8-R -t UTF-8 "$work/got-ba" 2>/dev/null | cmp -s - "$work/html5-expected.utf8" ||
      { echo "FAIL: the valtro on port $port did not convert the HTML5-declared page" >&2; exit 1; }
  done
}

# wrk on the 4 KiB page; prints what wrk_summary prints.
before_load() {  # port, pid, clients
  local cpu0 out cpu1
  cpu0=$(cpu_ticks "$2")
  out=$(wrk -t "$(( $3 < workers ? $3 : workers ))" -c "$3" -d "${seconds_per_load}s" --latency \
        "http://127.0.0.1:$1/page4k.html")
  cpu1=$(cpu_ticks "$2")
  wrk_summary $((cpu1 - cpu0)) 99% 2 <<< "$out"
}

before_rows() {
  local b_rate b_cpu a_rate a_cpu b_rps b_p99 b_c b_err a_rps a_p99 a_c a_err row
  before_quotes_start
  echo
  echo "before ($BEFORE) and after (this build), the same mode and configuration"
  printf '%-34s %12s %12s %8s   %12s %12s %8s\n' "64 MiB pages" "before MiB/s" "CPU-s/GiB" "" "after MiB/s" "CPU-s/GiB" \
    "ratio"
  for row in "$before_port $before_pid $after_port $after_pid /big.html bulk" \
             "$before_port $before_pid $after_port $after_pid /ssi/big.html chunked" \
             "$before_html5_port $before_html5_pid $after_html5_port $after_html5_pid /html5/big.html HTML5-UTF-8->KOI-8" \
             "$before_quotes_port $before_quotes_pid $after_quotes_port $after_quotes_pid /quotes.html quotes-converted"; do
    set -- $row
    read -r b_rate b_cpu <<< "$(utf8_bulk "$1" "$2" 1 "$5")"
    read -r a_rate a_cpu <<< "$(utf8_bulk "$3" "$4" 1 "$5")"
    printf '%-34s %12s %12s %8s   %12s %12s %8s\n' "  $6, 1 connection" "$b_rate" "$b_cpu" "" "$a_rate" "$a_cpu" \
      "$(ratio "$a_rate" "$b_rate")"
  done
  printf '%-34s %10s %8s %8s %4s   %10s %8s %8s %4s %7s\n' "4 KiB page, kept-alive" "before r/s" "p99 ms" \
    "CPU/10k" "err" "after r/s" "p99 ms" "CPU/10k" "err" "ratio"
  for clients in 1 16 120; do
    read -r b_rps b_p99 b_c b_err <<< "$(before_load "$before_port" "$before_pid" "$clients")"
    read -r a_rps a_p99 a_c a_err <<< "$(before_load "$after_port" "$after_pid" "$clients")"
    printf '%-34s %10s %8s %8s %4s   %10s %8s %8s %4s %7s\n' "  $clients client(s)" "$b_rps" "$b_p99" "$b_c" \
      "$b_err" "$a_rps" "$a_p99" "$a_c" "$a_err" "$(ratio "$a_rps" "$b_rps")"
  done
  echo "ratio: after / before (higher is better for this build)"
}
