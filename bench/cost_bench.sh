#!/usr/bin/env bash
# Processor cost per datagram: 100-byte UDP datagrams at 300,000/s for 10 s over a veth pair,
# captured at the same time by tcpdump -w /dev/null and by the real window under Xvfb (every
# datagram counted and shown). Prints the processor-seconds per million datagrams of tcpdump, of
# the window and its capture helper together, and of the X server while the window draws, and
# the window's ratio to tcpdump. Both take the same datagrams in the same seconds, so that what
# else the machine does weighs on both alike (tcpdump itself adds a few per cent of one core).
# Needs root; builds network namespaces (198.18.0.0/15) and removes them.
#
#   sudo bash bench/cost_bench.sh [build dir, default build-rel: the release preset's]
#   RATE=300000 SECONDS_PER_RUN=10 SIZE=100 RUNS=1 to change the load or repeat it.
#   WINDOW_CPUS=0-4 TCPDUMP_CPUS=6 to keep the window, its helper and the sender on the first
#   processors and tcpdump on the other (taskset lists): where the scheduler puts the threads
#   that hand data to each other moves a run's figures by a fifth on a many-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
rate=${RATE:-300000}
seconds=${SECONDS_PER_RUN:-10}
size=${SIZE:-100}
runs=${RUNS:-1}
flood=$build/bench/kelvaro_flood
harness=$build/bench/window_flood_bench
[ -x "$flood" ] && [ -x "$harness" ] || {
  echo "build first: cmake --preset release && cmake --build --preset release" >&2
  exit 1
}
source tests/e2e/lib.sh
e2e_namespaces
e2e_display

# Processor seconds (user and system) process $1 has used so far: to the nanosecond from the
# scheduler's count of its threads (tcpdump uses a tenth of a second here, where the 10 ms ticks
# of /proc/PID/stat would weigh), else from the ticks.
cpu_seconds() {
  if [ -r "/proc/$1/schedstat" ] && [ "$(awk '{print $1}' "/proc/$1/schedstat")" != 0 ]; then
    cat /proc/"$1"/task/*/schedstat | awk '{ns += $1} END {printf "%.6f", ns / 1e9}'
    return
  fi
  awk -v tick="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); printf "%.3f", ($12 + $13) / tick}' \
    "/proc/$1/stat"
}

# Per million datagrams: $1 processor seconds over $2 datagrams.
per_million() { awk -v s="$1" -v n="$2" 'BEGIN {printf "%.3f", (n > 0 ? s * 1e6 / n : 0)}'; }

# The processors each side may run on, when asked. Called only in a subshell (in the background,
# or for its output), which it replaces: the pid the caller takes is the command's own.
pin() { # <cpu list or empty> <command...>
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then
    exec taskset -c "$cpus" "$@"
  fi
  exec "$@"
}

echo "datagrams of $size bytes at $rate/s for $seconds s; processor-seconds per million datagrams"
for run in $(seq "$runs"); do
  err=$(mktemp)
  # ip netns exec execs tcpdump: the pid is tcpdump's own.
  pin "${TCPDUMP_CPUS:-}" ip netns exec "$E2E_NS_A" tcpdump -n -w /dev/null -i kelvaro-e2e-a \
    2>"$err" &
  tcpdump=$!
  e2e_wait_for_capture "$E2E_NS_A" 50 || e2e_fail "tcpdump did not open its socket"
  before=$(cpu_seconds "$tcpdump")
  line=$(pin "${WINDOW_CPUS:-}" ip netns exec "$E2E_NS_A" env QT_QPA_PLATFORM=xcb NO_GAP_TICKER=1 \
    KELVARO_XSERVER_PID="$E2E_XVFB" "$harness" "$flood" "$E2E_NS_B" "$E2E_ADDRESS_A" "$rate" \
    "$seconds" "$size")
  after=$(cpu_seconds "$tcpdump")
  kill -INT "$tcpdump"
  wait "$tcpdump" || true
  captured=$(awk '/packets captured/ {print $1}' "$err")
  dropped=$(awk '/dropped by kernel/ {print $1}' "$err")
  rm -f "$err"
  field() { awk -v key="$1" '{for (i = 1; i < NF; ++i) if ($i == key) print $(i + 1)}' <<<"$line"; }
  sent=$(field sent)
  counted=$(field counted)
  shown=$(field shown)
  drops=$(field kernel-drops)
  tcpdump_cost=$(per_million "$(awk -v a="$after" -v b="$before" 'BEGIN {print a - b}')" "$sent")
  echo "run $run tcpdump -w /dev/null: sent $sent captured $captured kernel-drops $dropped" \
    "cpu-s/M $tcpdump_cost"
  verdict="every datagram shown"
  if [ "$counted" -lt "$sent" ] || [ "$shown" -ne "$counted" ] || [ "$drops" -ne 0 ]; then
    verdict="INCOMPLETE"
  fi
  window_cost=$(per_million "$(field window-cpu-s)" "$sent")
  helper_cost=$(per_million "$(field helper-cpu-s)" "$sent")
  both_cost=$(awk -v a="$window_cost" -v b="$helper_cost" 'BEGIN {printf "%.3f", a + b}')
  x_cost=$(per_million "$(field xserver-cpu-s)" "$sent")
  echo "run $run window: sent $sent counted $counted shown $shown kernel-drops $drops ($verdict)"
  echo "run $run window cpu-s/M $window_cost + helper $helper_cost = $both_cost;" \
    "X server cpu-s/M $x_cost"
  awk -v run="$run" -v a="$both_cost" -v b="$tcpdump_cost" \
    'BEGIN {printf "run %d ratio window+helper / tcpdump: %.2fx\n", run, (b > 0 ? a / b : 0)}'
done
