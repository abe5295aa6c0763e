#!/usr/bin/env bash
# Relay throughput, side by side in one run: a 64 MiB CP 1251 page fetched
# (a) straight from nginx, (b) through valtro translating to KOI-8 and (c)
# through a second nginx recoding with its charset module; then requests per
# second for a 4 KiB page over kept-alive connections, 16 clients, through
# valtro and through the recoding nginx. Every path's output is checked to be
# correctly translated before it is timed. Last, the same 64 MiB page served
# by nginx over TLS (a throwaway authority's certificate, made here with
# openssl), fetched through valtro with ProxyTls and through the recoding
# nginx with proxy_pass https://.
#
# Usage: bench/relay/run.sh [build-dir]   (needs nginx, curl, wrk, iconv, openssl)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
for tool in nginx curl wrk iconv openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "needs $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$build/valtro" ] || { echo "build $build/valtro first" >&2; exit 1; }

work=$(mktemp -d)
# nginx workers run as an unprivileged user and must read the pages.
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$(shuf -i 20000-32000 -n 1)
    ss -ltn "sport = :$p" | grep -q LISTEN || { echo "$p"; return; }
  done
}
wait_port() {
  for _ in $(seq 200); do
    if ss -ltn "sport = :$1" | grep -q LISTEN; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2; exit 1
}

origin_port=$(free_port)
proxy_port=$(free_port)
relay_port=$(free_port)
tls_origin_port=$(free_port)
tls_proxy_port=$(free_port)
tls_relay_port=$(free_port)

mkdir -p "$work/www"
line='Съешь же ещё этих мягких французских булок, да выпей чаю. Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства.'
# Whole lines first, then cut to size: a pipe cut short would fail the run.
{
  printf '<html><head><title>bench</title></head><body>\n'
  awk -v l="$line" 'BEGIN { for (i = 0; i < 470000; i++) print l }'
} | iconv -f UTF-8 -t CP1251 > "$work/www/big.html"
truncate -s $((64 * 1024 * 1024)) "$work/www/big.html"
{
  printf '<html><head><title>small</title></head><body>\n'
  awk -v l="$line" 'BEGIN { for (i = 0; i < 28; i++) print l }'
} | iconv -f UTF-8 -t CP1251 > "$work/www/page4k.html"
truncate -s 4096 "$work/www/page4k.html"

iconv -f CP1251 -t KOI8-R "$work/www/big.html" > "$work/expected-big.koi8"
iconv -f CP1251 -t KOI8-R "$work/www/page4k.html" > "$work/expected-4k.koi8"

nginx_conf() {  # name, server block
  local dir="$work/$1"
  mkdir -p "$dir"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html html; }
  include /etc/nginx/koi-win;
  client_body_temp_path $dir/cb; proxy_temp_path $dir/pt; fastcgi_temp_path $dir/ft;
  uwsgi_temp_path $dir/ut; scgi_temp_path $dir/st;
  $2
}
CONF
  "$nginx_bin" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  pids+=($!)
}

nginx_conf origin "server { listen 127.0.0.1:$origin_port; root $work/www; charset windows-1251; }"
nginx_conf proxy "upstream origin { server 127.0.0.1:$origin_port; keepalive 32; }
  server { listen 127.0.0.1:$proxy_port;
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\";
                 proxy_buffering on; source_charset windows-1251; charset koi8-r; override_charset on; } }"
(cd "$build" && exec ./valtro "$relay_port" 127.0.0.1 "$origin_port" 1251 0 0 1 4 2 0 nul 0 1) &
pids+=($!)

# The TLS origin: an elliptic-curve authority and a certificate for localhost.
(cd "$work" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj '/CN=bench CA' &&
  openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out server.key &&
  openssl req -new -key server.key -subj '/CN=localhost' -out server.csr &&
  printf 'subjectAltName=DNS:localhost\n' > server.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
    -out server.pem) >/dev/null 2>&1
chmod 644 "$work/server.key"
nginx_conf tls_origin "server { listen 127.0.0.1:$tls_origin_port ssl; ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key; root $work/www; charset windows-1251; }"
nginx_conf tls_proxy "upstream tls_origin { server 127.0.0.1:$tls_origin_port; keepalive 32; }
  server { listen 127.0.0.1:$tls_proxy_port;
    location / { proxy_pass https://tls_origin; proxy_http_version 1.1; proxy_set_header Connection \"\";
                 proxy_ssl_server_name on; proxy_ssl_name localhost; proxy_ssl_verify on;
                 proxy_ssl_trusted_certificate $work/ca.pem; proxy_ssl_session_reuse on;
                 proxy_buffering on; source_charset windows-1251; charset koi8-r; override_charset on; } }"
printf 'Port %s\nProxy localhost\nProxyPort %s\nProxyTls on\nProxyCaFile %s\nLog nul\nUnattended on\n' \
  "$tls_relay_port" "$tls_origin_port" "$work/ca.pem" > "$work/valtro-tls.cfg"
(cd "$build" && exec ./valtro "$work/valtro-tls.cfg") &
pids+=($!)
for p in "$origin_port" "$proxy_port" "$relay_port" "$tls_origin_port" "$tls_proxy_port" "$tls_relay_port"; do
  wait_port "$p"
done

check() {  # port, path, expected file, label
  curl -s "http://127.0.0.1:$1$2" -o "$work/got"
  if ! cmp -s "$work/got" "$3"; then echo "FAIL: $4 did not deliver the expected bytes for $2" >&2; exit 1; fi
}
check "$origin_port" /big.html "$work/www/big.html" "nginx (direct)"
check "$relay_port" /big.html "$work/expected-big.koi8" "valtro"
check "$proxy_port" /big.html "$work/expected-big.koi8" "nginx charset proxy"
check "$tls_relay_port" /big.html "$work/expected-big.koi8" "valtro with ProxyTls"
check "$tls_proxy_port" /big.html "$work/expected-big.koi8" "nginx charset proxy over https"
check "$relay_port" /page4k.html "$work/expected-4k.koi8" "valtro"
check "$proxy_port" /page4k.html "$work/expected-4k.koi8" "nginx charset proxy"

speed() {  # port: best MB/s of three fetches
  local best=0 s
  for _ in 1 2 3; do
    s=$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/big.html")
    best=$(awk -v a="$best" -v b="$s" 'BEGIN { print (b > a) ? b : a }')
  done
  awk -v b="$best" 'BEGIN { printf "%.1f", b / 1048576 }'
}

# Interleave the paths so that machine noise falls on all of them alike.
a=$(speed "$origin_port"); b=$(speed "$relay_port"); c=$(speed "$proxy_port")
echo "64 MiB CP 1251 page, MB/s:"
echo "  (a) nginx direct           $a"
echo "  (b) valtro -> KOI-8        $b"
echo "  (c) nginx charset proxy    $c"
awk -v a="$a" -v b="$b" -v c="$c" 'BEGIN { printf "  ratio b/a %.2f   ratio b/c %.2f\n", b / a, b / c }'

d=$(speed "$tls_relay_port"); e=$(speed "$tls_proxy_port")
echo "64 MiB CP 1251 page from an HTTPS origin, MB/s:"
echo "  (d) valtro with ProxyTls   $d"
echo "  (e) nginx proxy_pass https $e"
awk -v d="$d" -v e="$e" 'BEGIN { printf "  ratio d/e %.2f\n", d / e }'

rps() {  # port
  wrk -t4 -c16 -d10s "http://127.0.0.1:$1/page4k.html" | awk '/Requests\/sec/ { print $2 }'
}
r_valtro=$(rps "$relay_port"); r_proxy=$(rps "$proxy_port")
echo "4 KiB page, 16 kept-alive clients, requests/s:"
echo "  valtro                     $r_valtro"
echo "  nginx charset proxy        $r_proxy"
awk -v v="$r_valtro" -v p="$r_proxy" 'BEGIN { printf "  ratio valtro/nginx %.2f\n", v / p }'
