#!/usr/bin/env bash
# Counts what scrapes cost where timing cannot tell: the instructions of a text scrape
# (valgrind's callgrind, for machines whose perf has no hardware counters), or the threads
# that scrapes make (strace).
#
#   bench/scrape_counts.sh instructions BUILD "V A S P" N
#       N text scrapes of a frozen simulated media server of that shape (vhosts, apps per
#       vhost, streams per app, pushes per app), each on a new connection, after three
#       warm-up scrapes, at the default api.concurrency of 1; prints the instructions per
#       scrape in user space.
#   bench/scrape_counts.sh threads BUILD "V A S P" N [CONCURRENCY]
#       N scrapes on one kept-alive connection after 20 warm-up ones, at api.concurrency
#       CONCURRENCY (default 4); prints the clone and clone3 calls they made.
#
# BUILD holds mirt-exporter and mirt-mediasim. Needs valgrind or strace, and curl.
set -euo pipefail

mode=$1 build=$2 shape=$3 scrapes=$4
if [ "$mode" = threads ]; then concurrency=${5:-4}; else concurrency=1; fi
read -r vhosts apps streams pushes <<<"$shape"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 200); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done; return 1; }
urls() { for _ in $(seq "$2"); do printf -- '-o /dev/null %s ' "$1"; done; }

api=$(free_port)
"$build/mirt-mediasim" --listen "127.0.0.1:$api" --vhosts "$vhosts" --apps "$apps" \
  --streams "$streams" --pushes "$pushes" --frozen >/dev/null 2>&1 &
wait_for "http://127.0.0.1:$api/_sim/counters"
listen=$(free_port)
printf 'listen: 127.0.0.1:%s\napi:\n  url: http://127.0.0.1:%s\n  concurrency: %s\n' \
  "$listen" "$api" "$concurrency" >"$work/config.yaml"
metrics="http://127.0.0.1:$listen/metrics"

case $mode in
  instructions)
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
      "$build/mirt-exporter" -c "$work/config.yaml" >/dev/null 2>&1 &
    exporter=$!
    wait_for "$metrics"
    for _ in 1 2 3; do curl -s -o /dev/null "$metrics"; done
    callgrind_control -i on "$exporter" >/dev/null 2>&1
    for _ in $(seq "$scrapes"); do curl -s -o /dev/null "$metrics"; done
    callgrind_control -i off "$exporter" >/dev/null 2>&1
    callgrind_control -d "$exporter" >/dev/null 2>&1
    sleep 1
    total=$(cat "$work"/cg.out.* | awk '/^totals:/ { s += $2 } END { print s }')
    echo "instructions per scrape: $((total / scrapes)) ($scrapes scrapes of $shape)"
    ;;
  threads)
    "$build/mirt-exporter" -c "$work/config.yaml" >/dev/null 2>&1 &
    exporter=$!
    wait_for "$metrics"
    # shellcheck disable=SC2046  # one curl, one connection, many URLs
    curl -s $(urls "$metrics" 20)
    strace -f -qq -e trace=clone,clone3 -p "$exporter" -o "$work/strace.txt" &
    tracer=$!
    sleep 0.5
    # shellcheck disable=SC2046
    curl -s $(urls "$metrics" "$scrapes")
    sleep 0.3
    kill "$tracer"; wait "$tracer" 2>/dev/null || true
    echo "clone calls: $(grep -c clone "$work/strace.txt" || true) ($scrapes scrapes of $shape, api.concurrency $concurrency)"
    ;;
  *)
    echo "usage: $0 instructions|threads BUILD \"V A S P\" N [CONCURRENCY]" >&2
    exit 2
    ;;
esac
