#!/usr/bin/env bash
# What a filter expression costs end to end: the real window (under Xvfb) capturing a veth pair
# while 100-byte UDP datagrams to port 9 come in from the peer namespace, in bursts.
#  1. An expression that matches nothing ("udp port 1") under a flood of NONE_RATE datagrams/s:
#     the capture helper's and the window's processor time (the kernel drops it all).
#  2. One that matches everything ("ip") against none at all, at each rate of RATES: whether
#     the window shows every datagram, and the helper's processor time. Each pair of runs comes
#     from the same minutes of a shared machine, so their ratio is what to quote.
# Needs root; builds network namespaces (198.18.0.0/15) and removes them.
#
#   sudo bash bench/filter_bench.sh [build dir, default build-rel: the release preset's]
#   NONE_RATE=400000 RATES="100000 200000 300000" SECONDS_PER_RUN=10 SIZE=100 to change them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
none_rate=${NONE_RATE:-400000}
rates=${RATES:-"100000 200000 300000"}
seconds=${SECONDS_PER_RUN:-10}
size=${SIZE:-100}
flood=$build/bench/kelvaro_flood
harness=$build/bench/window_flood_bench
[ -x "$flood" ] && [ -x "$harness" ] || {
  echo "build first: cmake --preset release && cmake --build --preset release" >&2
  exit 1
}
source tests/e2e/lib.sh
e2e_namespaces
e2e_display

run() {  # rate, then the filter expression if any
  ip netns exec "$E2E_NS_A" env QT_QPA_PLATFORM=xcb "$harness" "$flood" "$E2E_NS_B" \
    "$E2E_ADDRESS_A" "$1" "$seconds" "$size" "${@:2}"
}
field() {  # the value after the name $1 in the line $2
  awk -v name="$1" '{for (i = 1; i < NF; ++i) if ($i == name) print $(i + 1)}' <<<"$2"
}

cpu_ticks() {  # user and system time of process $1, in clock ticks
  awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"
}

echo "datagrams of $size bytes, $seconds s per burst"
# The peer with the same expression: tcpdump's processor time under the same flood.
ip netns exec "$E2E_NS_A" tcpdump -n -i kelvaro-e2e-a "udp port 1" >/dev/null 2>&1 &
tcpdump=$!
sleep 1
before=$(cpu_ticks "$tcpdump")
start=$(date +%s.%N)
sent=$(ip netns exec "$E2E_NS_B" "$flood" --to "$E2E_ADDRESS_A" --rate "$none_rate" \
  --seconds "$seconds" --size "$size" | awk '/^sent/ {print $2}')
end=$(date +%s.%N)
after=$(cpu_ticks "$tcpdump")
kill -INT "$tcpdump"
wait "$tcpdump" || true
awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v s="$start" -v e="$end" -v n="$sent" \
  'BEGIN {printf "tcpdump \"udp port 1\": %.1f %% of a core, sent %d\n", 100 * t / hz / (e - s), n}'
line=$(run "$none_rate" "udp port 1")
echo "matches nothing: $line"
echo "  helper $(field helper-cpu-pct "$line") % of a core, window's capture thread $(field capture-thread-cpu-pct "$line") %," \
  "counted $(field counted "$line") of $(field sent "$line")"

for rate in $rates; do
  plain=$(run "$rate")
  everything=$(run "$rate" "ip")
  for which in plain everything; do
    line=${!which}
    verdict=lost
    if [ "$(field counted "$line")" -ge "$(field sent "$line")" ] &&
      [ "$(field shown "$line")" -eq "$(field counted "$line")" ] &&
      [ "$(field kernel-drops "$line")" -eq 0 ]; then
      verdict=complete
    fi
    printf '%-10s %s: %s\n' "$which" "$line" "$verdict"
  done
  awk -v a="$(field helper-cpu-pct "$everything")" -v b="$(field helper-cpu-pct "$plain")" \
    'BEGIN {if (b > 0) printf "  rate %s: helper time with \"ip\" / without: %.3f\n", ARGV[1], a / b}' "$rate"
done
