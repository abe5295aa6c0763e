# The quote rows of the relay benchmark, sourced by run.sh, which calls
# quote_start with its other servers, quote_check with its output checks
# and quote_rows after its bulk rows. A 64 MiB CP 1251 page rich in « » —
# and № (characters KOI-8 lacks) goes from run.sh's origin nginx to a KOI-8
# client through a valtro with LosslessSingleByte, which converts it and
# writes them as &#171; and the like, and through the nginx charset proxy
# of run.sh, which recodes it byte for byte; only the throughput compares.
# Uses what run.sh set up: work, build, pids, relay_port, proxy_port,
# origin_port, wait_port, free_port, bulk, ratio.

quote_line='«Трамваю — да!» сказал он, и № 5 поехал «быстрее», чем «вчера» — вот и всё.'

quote_start() {
  {
    printf '<html><head><title>quotes</title></head><body>\n'
    awk -v l="$quote_line" 'BEGIN { for (i = 0; i < 420000; i++) print "<p title=\"" l "\">" l "</p>" }'
  } | iconv -f UTF-8 -t CP1251 > "$work/www/quotes.html"
  truncate -s $((64 * 1024 * 1024)) "$work/www/quotes.html"
  quote_relay_port=$(free_port)
  sed -e "s/^Port .*/Port $quote_relay_port/" -e "s/^LosslessSingleByte .*/LosslessSingleByte yes/" \
    "$work/valtro.cfg" > "$work/valtro-quotes.cfg"
  (cd "$build" && exec ./valtro "$work/valtro-quotes.cfg") </dev/null >/dev/null 2>&1 &
  pids+=($!)
  quote_valtro_pid=$!
  wait_port "$quote_relay_port"
}

# The relay's output must hold the references and no stand-in quote.
quote_wrong=0
quote_check() {
  if ! curl -sS --max-time 60 "http://127.0.0.1:$quote_relay_port/quotes.html" -o "$work/gotq" ||
     ! grep -q '&#171;' "$work/gotq" || grep -q 'title="""' "$work/gotq"; then
    echo "WRONG OUTPUT: valtro did not write the lacking quotes as references" >&2
    quote_wrong=1
  fi
}

quote_rows() {
  local v_rate=wrong v_cpu=output p_rate p_cpu
  [ "$quote_wrong" = 1 ] || read -r v_rate v_cpu <<< "$(bulk "$quote_relay_port" /quotes.html 1)"
  read -r p_rate p_cpu <<< "$(bulk "$proxy_port" /quotes.html 1)"
  printf '%-34s %12s %12s %8s   %12s %12s %8s\n' "  « » — № converted, 1 connection" "$v_rate" "$v_cpu" "" \
    "$p_rate" "$p_cpu" "$(ratio "$v_rate" "$p_rate")"
}
