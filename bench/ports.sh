# Port helpers the benchmark scripts source.

# Ports below the ephemeral range, so that no outgoing connection of the
# run can hold one of them.
free_port() {
  local p low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
  while :; do
    p=$(shuf -i 10000-$((low - 1)) -n 1)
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
