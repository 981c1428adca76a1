#!/usr/bin/env bash
# Two builds' cost per datagram taken in turn (bench/cost_bench.sh, one run of each at a time),
# so that the machine's changing load weighs on both alike; then each build's range and median of
# window + helper (processor-seconds per million datagrams), of its ratio to tcpdump and of the
# X server. The window's side is kept on processors 0-4 and tcpdump on 6 unless WINDOW_CPUS and
# TCPDUMP_CPUS say otherwise (empty: wherever the scheduler puts them). Needs root.
#
#   sudo bash bench/cost_ab.sh <build dir A> <build dir B> [runs of each, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || {
  echo "usage: $0 <build dir A> <build dir B> [runs of each]" >&2
  exit 2
}
builds=("$1" "$2")
runs=${3:-5}
export WINDOW_CPUS=${WINDOW_CPUS-0-4} TCPDUMP_CPUS=${TCPDUMP_CPUS-6}
results=$(mktemp)
trap 'rm -f "$results"' EXIT

# Each build's fields of one run: window + helper, the ratio, the X server.
for run in $(seq "$runs"); do
  for side in 0 1; do
    out=$(RUNS=1 bash bench/cost_bench.sh "${builds[$side]}")
    both=$(awk '/window cpu-s\/M/ {print $(NF - 4)}' <<<"$out" | tr -d ';')
    ratio=$(awk '/ratio window\+helper/ {sub(/x$/, "", $NF); print $NF}' <<<"$out")
    xserver=$(awk '/window cpu-s\/M/ {print $NF}' <<<"$out")
    complete=$(grep -c "every datagram shown" <<<"$out" || true)
    echo "run $run ${builds[$side]}: window+helper $both ratio ${ratio}x X server $xserver" \
      "$([ "$complete" -gt 0 ] || echo INCOMPLETE)"
    echo "$side $both $ratio $xserver" >>"$results"
  done
done

# Range and median of column $2 of side $1.
summary() {
  awk -v side="$1" -v column="$2" '$1 == side {print $column}' "$results" | sort -g |
    awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
      printf "%s-%s (median %.3g)", v[1], v[NR], m}'
}
for side in 0 1; do
  echo "${builds[$side]}: window+helper $(summary "$side" 2), ratio $(summary "$side" 3)x," \
    "X server $(summary "$side" 4)"
done
