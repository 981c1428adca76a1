#!/usr/bin/env bash
# Nothing lost in a crash: the real window reads a flood of datagrams from a pcapng stream
# (`cat stream | kelvaro -`) and is killed with SIGKILL part way through, RUNS times. After each
# kill the capture left in the cache must hold an unbroken run of the stream's first datagrams:
# numbers 1..K in order, each with its record's time, read back by tshark. Any gap or changed
# time is a datagram lost; the view shows a datagram only once it is in the store, so whatever
# it showed is among the K.
#
#   bash bench/crash_bench.sh [build dir, default build-rel]   RUNS=20 RECORDS=2000000
set -euo pipefail
build=${1:-build-rel}
program=$build/app/kelvaro
runs=${RUNS:-20}
records=${RECORDS:-2000000}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One section of raw IP in nanoseconds; record I a 60-byte UDP datagram at 1 µs + I ns steps.
python3 - "$scratch/stream.pcapng" "$records" <<'PY'
import struct, sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as out:
    out.write(struct.pack("<IIIHHqI", 0x0A0D0D0A, 28, 0x1A2B3C4D, 1, 0, -1, 28))
    out.write(struct.pack("<IIHHIHHBxxxHHI", 1, 32, 101, 0, 65535, 9, 1, 9, 0, 0, 32))
    base = 1_700_000_000_000_000_000
    header = bytes.fromhex("4500003c000040004011") + b"\0\0" + bytes([198, 18, 0, 2, 198, 18, 0, 1])
    for i in range(1, count + 1):
        ns = base + i * 1001
        udp = struct.pack(">HHHH", 1000 + i % 50000, 53, 40, 0) + i.to_bytes(32, "big")
        data = header + udp
        out.write(struct.pack("<IIIIIII", 6, 32 + 60, 0, ns >> 32, ns & 0xFFFFFFFF, 60, 60))
        out.write(data + struct.pack("<I", 32 + 60))
PY

lost_runs=0
whole_runs=0
early_runs=0
for run in $(seq "$runs"); do
  cache=$scratch/cache-$run
  mkdir -p "$cache"
  env XDG_CACHE_HOME="$cache" QT_QPA_PLATFORM=offscreen "$program" - <"$scratch/stream.pcapng" \
    >/dev/null 2>&1 &
  window=$!
  # Killed somewhere between a tenth of a second and a second in: mid-flood, the window reading
  # a million or more datagrams a second.
  sleep "0.$((RANDOM % 9 + 1))$((RANDOM % 10))"
  kill -9 "$window"
  wait "$window" 2>/dev/null || true
  folder=$(ls -d "$cache"/kelvaro/capture-* | head -n 1)
  numbers=$scratch/numbers
  : >"$numbers"
  for segment in "$folder"/segment-*.pcapng; do
    tshark -r "$segment" -T fields -e frame.packet_id -e frame.time_epoch 2>/dev/null >>"$numbers" ||
      true
  done
  verdict=$(python3 - "$numbers" <<'PY'
import sys
from decimal import Decimal
rows = [line.split("\t") for line in open(sys.argv[1]) if line.strip()]
bad = 0
for expected, (number, time) in enumerate(rows, start=1):
    ns = int(Decimal(time) * 10**9)
    if int(number) != expected or ns != 1_700_000_000_000_000_000 + expected * 1001:
        bad += 1
print(len(rows), bad)
PY
)
  kept=${verdict% *}
  bad=${verdict#* }
  echo "run $run: $kept datagrams kept in order, $bad lost or changed"
  [ "$bad" -eq 0 ] || lost_runs=$((lost_runs + 1))
  [ "$kept" -gt 0 ] || early_runs=$((early_runs + 1))
  [ "$kept" -lt "$records" ] || whole_runs=$((whole_runs + 1))
done
echo "runs with a datagram lost: $lost_runs of $runs (goal 0); killed before the first datagram:" \
  "$early_runs, after the whole stream: $whole_runs"
