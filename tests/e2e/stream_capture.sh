#!/usr/bin/env bash
# Another machine's traffic, as over ssh: the capture helper in one network namespace writes its
# pcapng stream into a pipe, the real window under Xvfb reads it (`kelvaro-capture ADDRESS |
# kelvaro -`). 50 pings from the other namespace: every request and reply shows, numbered by its
# record's place in the stream. When the helper's input closes it ends its stream, and the window's
# reading ends by itself.
# Usage: stream_capture.sh <kelvaro> <kelvaro-capture>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/stream_lib.sh"
program=$1
helper=$2
pings=50
scratch=$(mktemp -d)
trap 'touch "$scratch/done"; e2e_cleanup; rm -rf "$scratch"' EXIT
e2e_namespaces
e2e_display

# The helper runs until its standard input closes: held open here until the test is done.
hold_open() {
  local n=0
  while [ ! -e "$scratch/done" ] && [ $((n++)) -lt 1200 ]; do sleep 0.1; done
}
hold_open | ip netns exec "$E2E_NS_A" "$helper" "$E2E_ADDRESS_A" | {
  e2e_note_input "$scratch/input"
  exec env HOME="$scratch" XDG_CACHE_HOME="$scratch/.cache" QT_QPA_PLATFORM=xcb "$program" - >/dev/null 2>"$scratch/stderr"
} &
kelvaro=$!
E2E_PIDS+=($kelvaro)
e2e_focus_window
e2e_wait_for_capture "$E2E_NS_A" 100 || e2e_fail "the helper did not open the capture"

ip netns exec "$E2E_NS_B" ping -n -q -c "$pings" -i 0.02 -W 1 "$E2E_ADDRESS_A" >/dev/null ||
  e2e_fail "the pings were not answered"
# Lines of the view's reports of echo requests and replies between the two addresses.
echoes_shown() {
  text=$(e2e_copy_view) || return 1
  requests=$(grep -c '^ICMP Type: Echo$' <<<"$text" || true)
  replies=$(grep -c '^ICMP Type: Echo reply$' <<<"$text" || true)
  [ "$requests" -ge "$pings" ] && [ "$replies" -ge "$pings" ]
}
e2e_poll 100 echoes_shown || e2e_fail "$requests requests and $replies replies of $pings shown"
[ "$requests" -eq "$pings" ] && [ "$replies" -eq "$pings" ] ||
  e2e_fail "$requests requests and $replies replies shown for $pings pings"
grep -q '^Ошибка' <<<"$text" && e2e_fail "an error line: $text"
numbers=$(grep -o '^Packet ID: [0-9]*' <<<"$text" | cut -d' ' -f3)
[ "$numbers" = "$(sort -n -u <<<"$numbers")" ] || e2e_fail "the numbers are not in order"

# The helper's input closes: it ends its stream, and the reading ends by itself.
touch "$scratch/done"
stream_ended() { [ "$(e2e_stream_fds "$kelvaro" "$scratch/input")" -eq 0 ]; }
e2e_poll 50 stream_ended || e2e_fail "the reading did not end with the stream"
kill -0 "$kelvaro" || e2e_fail "the program ended"
echo "PASS: $requests echo requests and $replies replies shown through the helper's stream"
