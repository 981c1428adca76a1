#!/usr/bin/env bash
# The real window reads a pcapng stream (`writer | kelvaro -`) and is killed with SIGKILL while the
# writer still holds the stream open. What it showed is in its cache folder (XDG_CACHE_HOME):
# tcpdump reads every segment whole, and each datagram is there under the number and with the
# nanosecond time its record had in the stream, whose records that show nothing still take theirs.
# A window started afterwards and closed leaves the capture where it was, untouched, still marked
# as left by a window that did not close it (it is opened, and made whole, only from the list).
# Usage: kill_keeps_capture.sh <kelvaro>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
program=$1
scratch=$(mktemp -d)
trap 'touch "$scratch/done"; e2e_cleanup; rm -rf "$scratch"' EXIT
cache=$scratch/cache
records=200

# The stream is made with builtins alone, which keeps its making quick on a busy machine: each
# function appends printf's \x notation to $bytes, written out once at the end.
bytes=
le16() { printf -v field '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) && bytes+=$field; }
le32() { le16 $(($1 & 0xffff)) && le16 $(($1 >> 16 & 0xffff)); }

# A section of unknown length and one raw IP interface whose times are in nanoseconds.
pcapng_header() {
  bytes+='\x0a\x0d\x0d\x0a' && le32 28 && bytes+='\x4d\x3c\x2b\x1a\x01\x00\x00\x00'
  bytes+='\xff\xff\xff\xff\xff\xff\xff\xff' && le32 28
  le32 1 && le32 32 && le16 101 && le16 0 && le32 65535
  le16 9 && le16 1 && bytes+='\x09\x00\x00\x00' && le32 0 && le32 32
}
# The time of record I in nanoseconds since the epoch: a second apart and 7 ns more each.
record_ns() { ns=$((1700000000123456789 + $1 * 1000000007)); }
# Whether record I is a bare IPv4 header, which takes its number but shows no report.
unshown() { [ $(($1 % 10)) -eq 7 ]; }
# Record I (1..N): a 60-byte UDP datagram from port 1000+I to port 53, or a bare header.
pcapng_record() {
  local port=$((1000 + $1)) size=60 total
  unshown "$1" && size=20
  total=$((32 + (size + 3) / 4 * 4))
  record_ns "$1"
  le32 6 && le32 $total && le32 0 && le32 $((ns >> 32)) && le32 $((ns & 0xffffffff))
  le32 $size && le32 $size
  if unshown "$1"; then
    bytes+='\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45\x45'
  else
    bytes+='\x45\x00\x00\x3c\x00\x01\x00\x00\x40\x11\x00\x00\xc6\x12\x00\x01\xc6\x12\x00\x02'
    le16 $(((port >> 8 & 255) | (port & 255) << 8)) && bytes+='\x00\x35\x00\x28\x00\x00'
    bytes+='kelvaro end-to-end stream record'
  fi
  le32 $total
}

stream=$scratch/stream.pcapng
expected=$scratch/expected
pcapng_header
for i in $(seq "$records"); do pcapng_record "$i"; done
printf '%b' "$bytes" >"$stream"
for i in $(seq "$records"); do
  unshown "$i" && continue
  record_ns "$i"
  printf '%d %d.%09d\n' "$i" $((ns / 1000000000)) $((ns % 1000000000))
done >"$expected"
shown=$(wc -l <"$expected")

# Waits (a bounded while) for the file $1, made by the test.
wait_for_file() {
  local n=0
  while [ ! -e "$1" ] && [ $((n++)) -lt 600 ]; do sleep 0.1; done
}
# Datagrams the segments of every capture in the cache hold now.
datagrams_kept() {
  local segment count=0
  for segment in "$cache"/kelvaro/*/segment-*.pcapng; do
    [ -e "$segment" ] || continue
    count=$((count + $(tcpdump -r "$segment" -n 2>/dev/null | wc -l || true)))
  done
  echo "$count"
}
holds_all() { [ "$(datagrams_kept)" -eq "$shown" ]; }

# The stream, then the writer holds it open, as a remote capture does between datagrams.
{
  cat "$stream"
  wait_for_file "$scratch/done"
} | env HOME="$scratch" XDG_CACHE_HOME="$cache" XDG_CONFIG_HOME="$scratch/config" \
  QT_QPA_PLATFORM=offscreen \
  "$program" - >/dev/null 2>"$scratch/stderr" &
kelvaro=$!
E2E_PIDS+=("$kelvaro")
e2e_poll 200 holds_all || e2e_fail "the cache holds $(datagrams_kept) of $shown datagrams"
kill -9 "$kelvaro"
# The writer ends too: waiting for the window waits for the whole pipeline.
touch "$scratch/done"
wait "$kelvaro" 2>/dev/null || true

folders=("$cache"/kelvaro/*/)
[ "${#folders[@]}" -eq 1 ] && [ -d "${folders[0]}" ] ||
  e2e_fail "not one capture in the cache: ${folders[*]}"
capture=${folders[0]%/}
grep -qx 'closed 0' "$capture/state" && grep -qx 'kept 1' "$capture/state" ||
  e2e_fail "the state of the capture left: $(cat "$capture/state")"

# Every segment read whole: times by tcpdump, numbers (epb_packetid) by tshark.
kept=$scratch/kept
: >"$kept"
segments=0
for segment in "$capture"/segment-*.pcapng; do
  segments=$((segments + 1))
  tcpdump -r "$segment" -n -tt --nano >"$scratch/times" 2>"$scratch/tcpdump.err" ||
    e2e_fail "tcpdump cannot read $segment: $(cat "$scratch/tcpdump.err")"
  grep -qi 'truncated\|error' "$scratch/tcpdump.err" &&
    e2e_fail "tcpdump on $segment: $(cat "$scratch/tcpdump.err")"
  timeout 60 tshark -r "$segment" -T fields -e frame.packet_id >"$scratch/ids" 2>/dev/null ||
    e2e_fail "tshark cannot read $segment"
  paste -d' ' "$scratch/ids" <(cut -d' ' -f1 "$scratch/times") >>"$kept"
done
[ "$segments" -ge 1 ] || e2e_fail "no segment in $capture"
diff "$expected" "$kept" >"$scratch/diff" || {
  head -n 20 "$scratch/diff"
  e2e_fail "the segments do not hold the datagrams shown, numbered and timed as in the stream"
}
before=$(cd "$capture" && sha256sum segment-*.pcapng index)

# A window started afterwards, then closed (SIGTERM once its handler is in place closes it as
# Quit does): the capture stays as it was, for "Недавние" to open.
env HOME="$scratch" XDG_CACHE_HOME="$cache" XDG_CONFIG_HOME="$scratch/config" \
  QT_QPA_PLATFORM=offscreen \
  "$program" </dev/null >/dev/null 2>"$scratch/stderr" &
kelvaro=$!
E2E_PIDS+=("$kelvaro")
handles_sigterm() {
  local caught
  caught=$(awk '/^SigCgt:/ { print $2 }' "/proc/$kelvaro/status" 2>/dev/null) || return 1
  [ -n "$caught" ] && [ $((0x$caught >> 14 & 1)) -eq 1 ]
}
e2e_poll 200 handles_sigterm || e2e_fail "the second window did not start"
kill -TERM "$kelvaro"
# Gone, or a zombie that the shell has not reaped yet.
ended() {
  ! kill -0 "$kelvaro" 2>/dev/null ||
    [ "$(awk '{ print $3 }' "/proc/$kelvaro/stat" 2>/dev/null)" = Z ]
}
e2e_poll 100 ended || e2e_fail "the second window did not close"
status=0
wait "$kelvaro" || status=$?
[ "$status" -eq 0 ] || e2e_fail "the second window exited with $status: $(cat "$scratch/stderr")"

folders=("$cache"/kelvaro/*/)
[ "${#folders[@]}" -eq 1 ] && [ "${folders[0]%/}" = "$capture" ] ||
  e2e_fail "the cache after the second window: ${folders[*]}"
grep -qx 'closed 0' "$capture/state" ||
  e2e_fail "the state after the second window: $(cat "$capture/state")"
[ "$(cd "$capture" && sha256sum segment-*.pcapng index)" = "$before" ] ||
  e2e_fail "the second window changed the capture it did not open"
echo "PASS: $shown datagrams of $records records kept after kill -9 in $segments segment(s)"
