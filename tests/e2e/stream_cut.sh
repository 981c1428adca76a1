#!/usr/bin/env bash
# The real window under Xvfb given a capture on its command line: `kelvaro FILE` shows the file's
# reports as `kelvaro --read` prints them; `kelvaro FIFO` comes up before any writer has opened the
# FIFO, then shows a stream that breaks off inside a record: the reports before the break and one
# error line, as `kelvaro --read` prints them and its error; the reading then ends by itself.
# Usage: stream_cut.sh <kelvaro>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/stream_lib.sh"
program=$1
scratch=$(mktemp -d)
trap 'e2e_cleanup; rm -rf "$scratch"' EXIT
e2e_display

start_window() {
  env HOME="$scratch" XDG_CACHE_HOME="$scratch/.cache" QT_QPA_PLATFORM=xcb "$program" "$1" >/dev/null 2>&1 </dev/null &
  kelvaro=$!
  E2E_PIDS+=($kelvaro)
  e2e_focus_window
}
# Whether the view shows exactly $1.
view_is() {
  text=$(e2e_copy_view) || return 1
  [ "$text" = "$1" ]
}

# A file on the command line.
whole=$scratch/whole.pcap
{
  e2e_pcap_header
  for i in $(seq 1 20); do e2e_pcap_record "$i"; done
} >"$whole"
expected=$("$program" --read "$whole")
[ "$(grep -c '^Packet ID: ' <<<"$expected")" -eq 20 ] || e2e_fail "--read shows: $expected"
start_window "$whole"
e2e_poll 50 view_is "$expected" || {
  diff <(printf "%s\n" "$expected") <(printf "%s\n" "$text") | head -n 20 || true
  e2e_fail "kelvaro FILE does not show what kelvaro --read prints"
}
kill -9 "$kelvaro"
wait "$kelvaro" 2>/dev/null || true

# A FIFO on the command line, with no writer yet, then a stream cut 30 bytes into its 4th record.
cut=$scratch/cut.pcap
e2e_pcap_record 4 >"$scratch/record4"
{
  e2e_pcap_header
  for i in 1 2 3; do e2e_pcap_record "$i"; done
  head -c 30 "$scratch/record4"
} >"$cut"
status=0
"$program" --read - <"$cut" >"$scratch/read.out" 2>"$scratch/read.err" || status=$?
[ "$status" -eq 1 ] || e2e_fail "kelvaro --read - of a cut stream exited with $status"
error=$(cat "$scratch/read.err")
grep -q '^Ошибка: ' <<<"$error" && [ "$(wc -l <"$scratch/read.err")" -eq 1 ] ||
  e2e_fail "kelvaro --read - told the cut as: $error"
fifo=$scratch/fifo
# The reports end in blank lines, which $(...) would drop. The window names the FIFO in its line,
# as `kelvaro --read FIFO` does; standard input has no name.
expected="$(cat "$scratch/read.out" && printf x)"
expected="${expected%x}
Ошибка: $fifo: ${error#Ошибка: }"
mkfifo "$fifo"
start_window "$fifo"
# Not held up by the FIFO: the window answers before anyone writes.
e2e_answers_input "$kelvaro" || e2e_fail "the window does not answer while the FIFO has no writer"
cat "$cut" >"$fifo"
e2e_poll 50 view_is "$expected" || {
  diff <(printf "%s\n" "$expected") <(printf "%s\n" "$text") | head -n 20 || true
  e2e_fail "the cut stream does not show its reports and one error line"
}
[ "$(grep -c '^Ошибка: ' <<<"$text")" -eq 1 ] || e2e_fail "not one error line: $text"
# The reading ended by itself: the window holds the FIFO no longer.
fifo_closed() {
  local fd
  for fd in /proc/"$kelvaro"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$fifo" ] && return 1
  done
  return 0
}
e2e_poll 20 fifo_closed || e2e_fail "the window still reads the FIFO after the stream's end"
kill -0 "$kelvaro" || e2e_fail "the program ended"
echo "PASS: kelvaro FILE as --read; kelvaro FIFO: 3 reports and the error line"
