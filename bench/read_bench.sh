#!/usr/bin/env bash
# `kelvaro --read` against `tcpdump -n -X -r` on the same pcap of 100-byte UDP datagrams, both
# printing to /dev/null; best of ROUNDS runs each. Then both again reading the same bytes as a
# stream from a pipe (`--read -`, `-r -`).
# Usage: bench/read_bench.sh [build dir, default build-rel: the release preset's]
#        COUNT=1000000 ROUNDS=3 by default
set -euo pipefail
build=${1:-build-rel}
count=${COUNT:-1000000}
rounds=${ROUNDS:-3}
kelvaro=$build/app/kelvaro
generator=$build/bench/export_bench
for program in "$kelvaro" "$generator"; do
  [ -x "$program" ] || {
    echo "read_bench: build $program first (cmake --preset release && cmake --build --preset release)" >&2
    exit 1
  }
done
command -v tcpdump >/dev/null || { echo "read_bench: tcpdump is not installed" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pcap=$scratch/capture.pcap
"$generator" --write-pcap "$pcap" --count "$count"

# Best wall time of `rounds` runs of the command, in seconds.
best_of() {
  local best="" start end took
  for _ in $(seq "$rounds"); do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "read_bench: $* failed" >&2; exit 1; }
    end=$(date +%s.%N)
    took=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$took < $best" | bc -l)" = 1 ]; then best=$took; fi
  done
  echo "$best"
}

ours=$(best_of "$kelvaro" --read "$pcap")
theirs=$(best_of tcpdump -n -X -r "$pcap")
ours_pipe=$(best_of sh -c 'cat "$1" | "$2" --read -' sh "$pcap" "$kelvaro")
theirs_pipe=$(best_of sh -c 'cat "$1" | tcpdump -n -X -r -' sh "$pcap")
printf 'datagrams: %d of 100 bytes, %s MB of pcap; best of %d runs, output to /dev/null\n' \
  "$count" "$(($(stat -c %s "$pcap") / 1000000))" "$rounds"
printf 'kelvaro --read     : %8.3f s\n' "$ours"
printf 'tcpdump -n -X -r   : %8.3f s\n' "$theirs"
printf 'ratio              : %8.1fx (goal >= 30x)\n' "$(echo "$theirs / $ours" | bc -l)"
printf 'cat | kelvaro --read -    : %8.3f s\n' "$ours_pipe"
printf 'cat | tcpdump -n -X -r -  : %8.3f s\n' "$theirs_pipe"
printf 'ratio from a pipe         : %8.1fx (goal >= 20x)\n' "$(echo "$theirs_pipe / $ours_pipe" | bc -l)"
