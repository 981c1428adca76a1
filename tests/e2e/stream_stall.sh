#!/usr/bin/env bash
# `writer | kelvaro -` under Xvfb: a pcap stream of five records, then a stall of five seconds,
# then five more, then nothing while the writer holds the stream open. During the stall the window
# takes input (its context menu copies the view well before the stall ends); every record shows;
# Stop ends the reading at once although the stream sends nothing, and nothing shown is lost; the
# writer's next write then fails with EPIPE, since nothing in the program holds the stream.
# Usage: stream_stall.sh <kelvaro>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/stream_lib.sh"
program=$1
scratch=$(mktemp -d)
trap 'touch "$scratch/done"; e2e_cleanup; rm -rf "$scratch"' EXIT
e2e_display

stall_ms=5000
# Waits (a bounded while) for the file $1, made by the test, or for the test's end.
wait_for_file() {
  local n=0
  while [ ! -e "$1" ] && [ ! -e "$scratch/done" ] && [ $((n++)) -lt 600 ]; do sleep 0.1; done
}
writer() {
  # A reader gone is told as a failed write, with the C library's words, rather than by SIGPIPE.
  trap '' PIPE
  export LC_ALL=C
  e2e_pcap_header
  for i in 1 2 3 4 5; do e2e_pcap_record "$i"; done
  wait_for_file "$scratch/stall" # the stall starts once the test has seen the first five
  sleep $((stall_ms / 1000))
  for i in 6 7 8 9 10; do e2e_pcap_record "$i"; done
  wait_for_file "$scratch/stopped" # open and quiet until the test has pressed Stop
  local result=written
  e2e_pcap_record 11 2>"$scratch/write.err" || result=failed
  echo "$result" >"$scratch/result"
  touch "$scratch/wrote"
}
writer | {
  e2e_note_input "$scratch/input"
  exec env HOME="$scratch" XDG_CACHE_HOME="$scratch/.cache" QT_QPA_PLATFORM=xcb "$program" - >/dev/null 2>&1
} &
kelvaro=$!
E2E_PIDS+=($kelvaro)
e2e_focus_window

reports_shown() {
  text=$(e2e_copy_view) || return 1
  [ "$(grep -c '^Packet ID: ' <<<"$text" || true)" -eq "$1" ]
}
e2e_poll 100 reports_shown 5 || e2e_fail "the first five records did not show: $text"

touch "$scratch/stall"
stalled_at=$(e2e_now_ms)
# Input during the stall: a right click opens the view's menu, whose first entry copies the view;
# the copy is the five reports, taken well before the stall ends.
e2e_poll 30 reports_shown 5 || e2e_fail "the window did not answer during the stall: $text"
answered_ms=$(($(e2e_now_ms) - stalled_at))
[ "$answered_ms" -lt "$stall_ms" ] ||
  e2e_fail "the window took $answered_ms ms to answer, not less than the stall's $stall_ms ms"

e2e_poll 150 reports_shown 10 || e2e_fail "the five records after the stall did not show: $text"
for i in 1 2 3 4 5 6 7 8 9 10; do
  grep -q "^Packet ID: $i " <<<"$text" || e2e_fail "record $i is not numbered $i: $text"
done

# Stop while the stream is quiet and open: the window's descriptors of it close at once.
[ "$(e2e_stream_fds "$kelvaro" "$scratch/input")" -gt 0 ] ||
  e2e_fail "the stream is not being read"
e2e_focus_window
stop_at=$(e2e_now_ms)
xdotool key --window "$window" shift+Tab space
stream_closed() { [ "$(e2e_stream_fds "$kelvaro" "$scratch/input")" -eq 0 ]; }
e2e_poll 20 stream_closed || e2e_fail "Stop did not end the reading"
stopped_ms=$(($(e2e_now_ms) - stop_at))
e2e_poll 20 reports_shown 10 || e2e_fail "the reports changed at Stop: $text"
kill -0 "$kelvaro" || e2e_fail "the program ended"
# The writer's next write: nothing in the program holds the stream (standard input included).
touch "$scratch/stopped"
e2e_poll 50 test -e "$scratch/wrote" || e2e_fail "the writer did not write after Stop"
[ "$(cat "$scratch/result")" = failed ] && grep -q 'Broken pipe' "$scratch/write.err" ||
  e2e_fail "the writer's write after Stop: $(cat "$scratch/result") $(cat "$scratch/write.err")"
echo "PASS: answered in $answered_ms ms during a $stall_ms ms stall; Stop took $stopped_ms ms;" \
  "the writer's next write failed with EPIPE"
