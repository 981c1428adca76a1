#!/usr/bin/env bash
# The real program under Xvfb, driven by keyboard and mouse as a person would: capture a few
# datagrams over a veth, save them with Ctrl+S through the file dialog, read the file back with
# tcpdump, open it again with Ctrl+O, and copy the view through its context menu: the same
# reports as `kelvaro --read` prints for that file.
# Usage: save_open.sh <kelvaro> <kelvaro_flood>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
program=$1
flood=$2
command -v tcpdump >/dev/null || {
  echo "SKIP: needs tcpdump"
  exit 77
}
scratch=$(mktemp -d)
trap 'e2e_cleanup; rm -rf "$scratch"' EXIT
e2e_namespaces
e2e_display

ip netns exec "$E2E_NS_A" env HOME="$scratch" XDG_CACHE_HOME="$scratch/.cache" QT_QPA_PLATFORM=xcb "$program" >/dev/null 2>&1 &
kelvaro=$!
E2E_PIDS+=($kelvaro)
e2e_focus_window

# Whether the program's store (pcapng segments under $HOME/.cache/kelvaro) holds $1 datagrams.
stored_at_least() {
  local segment count=0
  for segment in "$scratch"/.cache/kelvaro/capture-*/segment-*.pcapng; do
    [ -e "$segment" ] || continue
    count=$((count + $(tcpdump -r "$segment" 2>/dev/null | wc -l)))
  done
  [ "$count" -ge "$1" ]
}

# Real interfaces come first: the veth's address is selected, and the focus is on Start.
xdotool key --window "$window" space
e2e_wait_for_capture "$E2E_NS_A" 50 || e2e_fail "the capture did not open"
ip netns exec "$E2E_NS_B" "$flood" --to "$E2E_ADDRESS_A" --port 7 --size 100 --count 5 \
  --rate 100 >/dev/null
e2e_poll 50 stored_at_least 5 || e2e_fail "the 5 datagrams sent did not reach the store"
xdotool key --window "$window" space # Stop

captured=$(e2e_copy_view) || e2e_fail "the view could not be copied"
shown=$(grep -c '^Packet ID: ' <<<"$captured" || true)
[ "$shown" -ge 5 ] || e2e_fail "expected at least the 5 datagrams sent, saw $shown"

# Save through the dialog: type the name, Enter.
saved=$scratch/saved.pcap
# Puts $1 in the focused dialog's file name field, as pasted: typed a key at a time, a key is
# now and then lost when the field's completer pops up over it (other names in /tmp share the
# path's first letters).
enter_file_name() {
  printf '%s' "$1" | timeout 5 xclip -i -selection clipboard >/dev/null 2>&1
  xdotool key ctrl+a ctrl+v
  sleep 0.3
}
# Waits for the file dialog titled $1 and gives it the focus.
focus_dialog() {
  local dialog
  dialog=$(timeout 20 xdotool search --sync --name "^$1\$" | head -n 1)
  [ -n "$dialog" ] || e2e_fail "the dialog \"$1\" did not appear"
  timeout 10 xdotool windowfocus --sync "$dialog"
  sleep 0.3
}
xdotool key --window "$window" ctrl+s
focus_dialog "Сохранить"
enter_file_name "$saved"
xdotool key Return
e2e_poll 50 test -s "$saved" || e2e_fail "nothing was saved"
[ "$(stat -c %a "$saved")" = 600 ] || e2e_fail "the saved file is readable by others"
in_file=$(tcpdump -n -r "$saved" 2>/dev/null | wc -l)
[ "$in_file" -eq "$shown" ] || e2e_fail "tcpdump read $in_file datagrams, the view showed $shown"
if command -v tshark >/dev/null; then
  in_file=$(tshark -r "$saved" 2>/dev/null | wc -l)
  [ "$in_file" -eq "$shown" ] || e2e_fail "tshark read $in_file datagrams, the view showed $shown"
fi

# Open it again through the dialog, and copy what the view shows then.
e2e_focus_window
xdotool key --window "$window" ctrl+o
focus_dialog "Открыть"
enter_file_name "$saved"
xdotool key Return
expected=$("$program" --read "$saved")
opened_as_read() {
  opened=$(e2e_copy_view) || return 1
  [ "$opened" = "$expected" ]
}
e2e_poll 20 opened_as_read || {
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$opened") | head -n 20
  e2e_fail "the opened file's reports differ from kelvaro --read"
}
echo "PASS: $shown datagrams captured, saved, read by tcpdump, opened again"
