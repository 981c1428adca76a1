#!/usr/bin/env bash
# End to end: the highest rate of 100-byte UDP datagrams, in 10-second bursts over a veth pair,
# that tcpdump -n -X -l holds without loss, and the highest that the real window (under Xvfb)
# shows completely: every datagram counted and in the view, no kernel drop. Both in one run.
# Needs root; builds network namespaces (198.18.0.0/15) and removes them.
#
#   sudo bash bench/e2e_bench.sh [build dir, default build-rel: the release preset's]
#   TCPDUMP_RATES="..." PROGRAM_RATES="..." SECONDS_PER_RUN=10 SIZE=100 to change the ladder.
#   NO_STATUS_ROW=1 runs the window without its status row, to compare the rates.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
tcpdump_rates=${TCPDUMP_RATES:-"25000 50000 75000 100000"}
program_rates=${PROGRAM_RATES:-"100000 200000 300000 400000 500000 600000"}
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

echo "datagrams of $size bytes, $seconds s per burst"
best_tcpdump=0
for rate in $tcpdump_rates; do
  err=$(mktemp)
  ip netns exec "$E2E_NS_A" tcpdump -n -X -l -i kelvaro-e2e-a >/dev/null 2>"$err" &
  tcpdump=$!
  sleep 1
  sent=$(ip netns exec "$E2E_NS_B" "$flood" --to "$E2E_ADDRESS_A" --rate "$rate" \
    --seconds "$seconds" --size "$size" | awk '/^sent/ {print $2}')
  sleep 1
  kill -INT "$tcpdump"
  wait "$tcpdump" || true
  captured=$(awk '/packets captured/ {print $1}' "$err")
  dropped=$(awk '/dropped by kernel/ {print $1}' "$err")
  rm -f "$err"
  verdict=lost
  if [ "$captured" -ge "$sent" ] && [ "$dropped" -eq 0 ]; then
    verdict=complete
    best_tcpdump=$rate
  fi
  echo "tcpdump  rate $rate sent $sent captured $captured kernel-drops $dropped: $verdict"
done

best_program=0
for rate in $program_rates; do
  line=$(ip netns exec "$E2E_NS_A" env QT_QPA_PLATFORM=xcb "$harness" "$flood" "$E2E_NS_B" \
    "$E2E_ADDRESS_A" "$rate" "$seconds" "$size")
  read -r sent counted shown drops <<<"$(awk '{print $4, $6, $8, $10}' <<<"$line")"
  verdict=lost
  if [ "$counted" -ge "$sent" ] && [ "$shown" -eq "$counted" ] && [ "$drops" -eq 0 ]; then
    verdict=complete
    best_program=$rate
  fi
  echo "kelvaro  $line: $verdict"
done

echo "highest complete rate: tcpdump $best_tcpdump/s, kelvaro $best_program/s"
if [ "$best_tcpdump" -gt 0 ]; then
  awk -v a="$best_program" -v b="$best_tcpdump" 'BEGIN {printf "ratio %.2fx\n", a / b}'
fi
