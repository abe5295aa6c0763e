# Set-up the benchmark scripts share; sourced after `build` is set.

. "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

# Exits unless every tool is there and valtro is built; sets nginx_bin.
bench_needs() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "needs $tool" >&2; exit 1; }
  done
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$build/valtro" ] || { echo "build $build/valtro first" >&2; exit 1; }
}

# A temporary directory in `work`; what is started goes into `pids`, and
# both are gone when the script exits.
bench_work_dir() {
  work=$(mktemp -d)
  # nginx workers run as an unprivileged user and must read the pages.
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# A line of Russian text, turned into CP 1251 pages.
bench_line='Съешь же ещё этих мягких французских булок, да выпей чаю. Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства.'

# The 4 KiB CP 1251 page and its KOI-8 form.
small_page() {  # page file, expected KOI-8 file
  {
    printf '<html><head><title>small</title></head><body>\n'
    awk -v l="$bench_line" 'BEGIN { for (i = 0; i < 28; i++) print l }'
  } | iconv -f UTF-8 -t CP1251 > "$1"
  truncate -s 4096 "$1"
  iconv -f CP1251 -t KOI8-R "$1" > "$2"
}

# The 64 MiB CP 1251 page and its KOI-8 form. Whole lines first, then cut
# to size: a pipe cut short would fail the run.
big_page() {  # page file, expected KOI-8 file
  {
    printf '<html><head><title>bench</title></head><body>\n'
    awk -v l="$bench_line" 'BEGIN { for (i = 0; i < 470000; i++) print l }'
  } | iconv -f UTF-8 -t CP1251 > "$1"
  truncate -s $((64 * 1024 * 1024)) "$1"
  iconv -f CP1251 -t KOI8-R "$1" > "$2"
}

# The server block of an nginx charset proxy from CP 1251 to KOI-8 on
# `port`, buffered in memory only (a temporary file would time the disk).
# With `keepalive` it keeps 128 upstream connections; without, it connects
# to the origin for every client connection, as valtro does by default.
charset_proxy_server() {  # port, keepalive|fresh
  local upstream="http://127.0.0.1:$origin_port" keep=""
  if [ "$2" = keepalive ]; then
    upstream="http://origin" keep='proxy_set_header Connection "";'
    printf 'upstream origin { server 127.0.0.1:%s; keepalive 128; }\n' "$origin_port"
  fi
  printf '  server { listen 127.0.0.1:%s backlog=4096;
    location / { proxy_pass %s; proxy_http_version 1.1; %s
                 proxy_buffering on; proxy_max_temp_file_size 0;
                 source_charset windows-1251; charset koi8-r; override_charset on; } }\n' \
    "$1" "$upstream" "$keep"
}

# A valtro configuration relaying `port` to the origin from CP 1251 to
# KOI-8, with room for thousands of connections, and any further lines.
# The pages are translated in place, as the nginx charset proxy recodes
# them, whether or not a body is whole when its head is read.
valtro_bench_config() {  # file, port, further lines
  cat > "$1" <<CFG
Port $2
Proxy 127.0.0.1
ProxyPort $origin_port
FromCharset 1251
ToCharset 0
Log nul
Unattended yes
MaxThreads 1024
MaxConnections 12000
MaxPerAddress 12000
LosslessSingleByte no
$3
CFG
}

# Starts an nginx named `name` with `workers` workers; its pid goes into
# <name>_pid.
nginx_conf() {  # name, server block
  local dir="$work/$1"
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
worker_rlimit_nofile 30000;
events { worker_connections 12000; }
http {
  access_log off;
  types { text/html html; }
  include /etc/nginx/koi-win;
  client_body_temp_path $dir/cb; proxy_temp_path $dir/pt; fastcgi_temp_path $dir/ft;
  uwsgi_temp_path $dir/ut; scgi_temp_path $dir/st;
  keepalive_requests 1000000;
  $2
}
CONF
  "$nginx_bin" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  pids+=($!)
  eval "${1}_pid=$!"
}

# CPU ticks used so far by a process and its children (nginx workers), or
# by all threads of one process (valtro), ended threads included.
cpu_ticks() {  # pid
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}

# wrk's --latency output on input; prints "requests/s latency-ms
# CPU-s-per-10k-requests errors", the latency at the given percentile.
wrk_summary() {  # CPU ticks the relay used, percentile ("99%"), decimals of the latency
  awk -v c="$1" -v hz="$(getconf CLK_TCK)" -v at="$2" -v places="$3" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    / requests in / { n = $1 }
    $1 == at { latency = ms($2) }
    /Socket errors/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $NF }
    END { printf "%.0f %.*f %.2f %d\n", rps, places, latency, (n > 0 ? (c / hz) / (n / 10000) : 0), errors }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }'; }
