# The UTF-8 rows of the relay benchmark, sourced by run.sh, which calls
# utf8_start with its other servers, utf8_check with its output checks and
# utf8_rows after its bulk rows. A 64 MiB UTF-8 page from an origin nginx
# of its own (Content-Type charset utf-8) goes to a KOI-8 client through
# valtro (FromCharset 65001, ToCharset 0) and through an nginx charset
# proxy recoding utf-8 to koi8-r with the koi-utf map nginx ships.
# A second row sends the same page declared only by an HTML5 <meta
# charset="utf-8"> (no charset in its Content-Type) through a valtro whose
# server default is CP 1251, so the declaration decides; the nginx charset
# proxy recodes it as well but leaves the declaration saying utf-8, so
# only the throughput compares.
# Uses what run.sh set up: work, nginx_conf, free_port, cpu_ticks, now, ratio, bulk_rounds.

utf8_start() {
  utf8_origin_port=$(free_port)
  utf8_proxy_port=$(free_port)
  utf8_relay_port=$(free_port)
  mkdir -p "$work/www8"
  # Whole lines up to just under 64 MiB, then spaces to exactly 64 MiB, so
  # that no character is cut and iconv can check every byte.
  local size=$((64 * 1024 * 1024))
  {
    printf '<html><head><title>bench</title></head><body>\n'
    # Bytes, not characters: length in the C locale.
    LC_ALL=C awk -v l="$bench_line" -v size="$size" 'BEGIN { n = int((size - 64) / (length(l) + 1)); for (i = 0; i < n; i++) print l }'
  } > "$work/www8/big.html"
  local short=$((size - $(stat -c %s "$work/www8/big.html")))
  head -c "$short" /dev/zero | tr '\0' ' ' >> "$work/www8/big.html"
  [ "$(stat -c %s "$work/www8/big.html")" = "$size" ] || { echo "FAIL: the UTF-8 page is not 64 MiB" >&2; exit 1; }
  iconv -f UTF-8 -t UTF-8 "$work/www8/big.html" > /dev/null ||
    { echo "FAIL: the UTF-8 page is not valid UTF-8" >&2; exit 1; }

  mkdir -p "$work/www8/html5"
  { printf '<html><head><meta charset="utf-8"><title>bench</title></head><body>\n'; tail -n +2 "$work/www8/big.html"; } \
    > "$work/www8/html5/big.html"
  sed '1s/<meta charset="utf-8">/<meta charset="koi8-r">/' "$work/www8/html5/big.html" > "$work/html5-expected.utf8"

  nginx_conf utf8_origin "server { listen 127.0.0.1:$utf8_origin_port backlog=4096; root $work/www8; charset utf-8;
    location /html5/ { charset off; } }"
  nginx_conf utf8_proxy "include /etc/nginx/koi-utf;
  upstream utf8_origin { server 127.0.0.1:$utf8_origin_port; keepalive 128; }
  server { listen 127.0.0.1:$utf8_proxy_port backlog=4096;
    location / { proxy_pass http://utf8_origin; proxy_http_version 1.1; proxy_set_header Connection \"\";
                 proxy_buffering on; proxy_max_temp_file_size 0;
                 source_charset utf-8; charset koi8-r; override_charset on; } }"
  cat > "$work/valtro-utf8.cfg" <<CFG
Port $utf8_relay_port
Proxy 127.0.0.1
ProxyPort $utf8_origin_port
FromCharset 65001
ToCharset 0
Log nul
Unattended yes
MaxThreads 1024
OneThread ${RELAY_ONE_THREAD:-0}
CFG
  (cd "$build" && exec ./valtro "$work/valtro-utf8.cfg") </dev/null >/dev/null 2>&1 &
  pids+=($!)
  utf8_valtro_pid=$!
  html5_relay_port=$(free_port)
  sed -e "s/^Port .*/Port $html5_relay_port/" -e "s/^FromCharset .*/FromCharset 1251/" "$work/valtro-utf8.cfg" \
    > "$work/valtro-html5.cfg"
  echo "ReplaceMeta 1" >> "$work/valtro-html5.cfg"
  (cd "$build" && exec ./valtro "$work/valtro-html5.cfg") </dev/null >/dev/null 2>&1 &
  pids+=($!)
  html5_valtro_pid=$!
  for port in "$utf8_origin_port" "$utf8_proxy_port" "$utf8_relay_port" "$html5_relay_port"; do
    wait_port "$port"
  done
}

# Each relay's KOI-8 output decoded by iconv must give the original page
# back; a relay that fails is not timed.
utf8_wrong=" "
utf8_check() {
  curl -sS --max-time 60 "http://127.0.0.1:$utf8_origin_port/big.html" -o "$work/got8" &&
    cmp -s "$work/got8" "$work/www8/big.html" || { echo "FAIL: the UTF-8 origin serves the wrong page" >&2; exit 1; }
  local port label
  for port in "$utf8_relay_port" "$utf8_proxy_port"; do
    label=$([ "$port" = "$utf8_relay_port" ] && echo "valtro" || echo "nginx charset proxy")
    if ! curl -sS --max-time 60 "http://127.0.0.1:$port/big.html" -o "$work/got8" ||
       ! iconv -f KOI8-R -t UTF-8 "$work/got8" 2>/dev/null | cmp -s - "$work/www8/big.html"; then
      echo "WRONG OUTPUT: $label did not turn the UTF-8 page into the same text in KOI-8" >&2
      utf8_wrong+="$port "
    fi
  done
  # The declaration renamed, the text the same.
  if ! curl -sS --max-time 60 "http://127.0.0.1:$html5_relay_port/html5/big.html" -o "$work/got8" ||
     ! iconv -f KOI8-R -t UTF-8 "$work/got8" 2>/dev/null | cmp -s - "$work/html5-expected.utf8"; then
    echo "WRONG OUTPUT: valtro did not turn the HTML5-declared UTF-8 page into the same text in KOI-8" >&2
    utf8_wrong+="$html5_relay_port "
  fi
  # The proxy leaves the declaration as it was; its text must still be right.
  if ! curl -sS --max-time 60 "http://127.0.0.1:$utf8_proxy_port/html5/big.html" -o "$work/got8" ||
     ! iconv -f KOI8-R -t UTF-8 "$work/got8" 2>/dev/null | cmp -s - "$work/www8/html5/big.html"; then
    echo "WRONG OUTPUT: the nginx charset proxy did not recode the HTML5-declared page" >&2
    utf8_wrong+="html5-proxy "
  fi
}

# Prints "MiB/s CPU-s-per-GiB" for the page over `connections` at once.
utf8_bulk() {  # port, pid, connections, [path]
  local port=$1 pid=$2 connections=$3 path=${4:-/big.html} start end cpu0 cpu1 fetches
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

utf8_rows() {
  local connections v_rate v_cpu p_rate p_cpu
  for connections in 1 64; do
    v_rate=wrong v_cpu=output p_rate=wrong p_cpu=output
    case "$utf8_wrong" in *" $utf8_relay_port "*) ;; *)
      read -r v_rate v_cpu <<< "$(utf8_bulk "$utf8_relay_port" "$utf8_valtro_pid" "$connections")" ;; esac
    case "$utf8_wrong" in *" $utf8_proxy_port "*) ;; *)
      read -r p_rate p_cpu <<< "$(utf8_bulk "$utf8_proxy_port" "$utf8_proxy_pid" "$connections")" ;; esac
    printf '%-34s %12s %12s %8s   %12s %12s %8s\n' "  UTF-8 -> KOI-8, $connections connection(s)" "$v_rate" "$v_cpu" "" \
      "$p_rate" "$p_cpu" "$(ratio "$v_rate" "$p_rate")"
  done
  v_rate=wrong v_cpu=output p_rate=wrong p_cpu=output
  case "$utf8_wrong" in *" $html5_relay_port "*) ;; *)
    read -r v_rate v_cpu <<< "$(utf8_bulk "$html5_relay_port" "$html5_valtro_pid" 1 /html5/big.html)" ;; esac
  case "$utf8_wrong" in *" html5-proxy "*) ;; *)
    read -r p_rate p_cpu <<< "$(utf8_bulk "$utf8_proxy_port" "$utf8_proxy_pid" 1 /html5/big.html)" ;; esac
  printf '%-34s %12s %12s %8s   %12s %12s %8s\n' "  HTML5 meta UTF-8 -> KOI-8, 1 conn." "$v_rate" "$v_cpu" "" \
    "$p_rate" "$p_cpu" "$(ratio "$v_rate" "$p_rate")"
}
