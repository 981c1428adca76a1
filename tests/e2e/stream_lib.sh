# shellcheck shell=bash
# Capture streams for the end-to-end scripts, written by the shell itself: a pcap header (raw IP,
# microseconds) and records of small UDP datagrams from 198.18.0.1 to 198.18.0.2, each with its
# index in its source port, so that every report tells which record it came from.

# e2e_le32 N: N as four little-endian bytes, in printf's \x notation.
e2e_le32() {
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) \
    $(($1 >> 24 & 255))
}

# e2e_pcap_header: the file header of a pcap stream of raw IP (link type 101).
e2e_pcap_header() {
  printf '%b' "\xd4\xc3\xb2\xa1\x02\x00\x04\x00$(e2e_le32 0)$(e2e_le32 0)$(e2e_le32 65535)$(e2e_le32 101)"
}

# e2e_pcap_record I: record I (0..65535): a 60-byte UDP datagram from port 1000+I to port 53.
e2e_pcap_record() {
  local port=$((1000 + $1))
  local header="$(e2e_le32 $((1700000000 + $1)))$(e2e_le32 0)$(e2e_le32 60)$(e2e_le32 60)"
  local ip='\x45\x00\x00\x3c\x00\x01\x00\x00\x40\x11\x00\x00\xc6\x12\x00\x01\xc6\x12\x00\x02'
  local udp
  udp=$(printf '\\x%02x\\x%02x\\x00\\x35\\x00\\x28\\x00\\x00' $((port >> 8 & 255)) $((port & 255)))
  printf '%b' "$header$ip$udp"
  printf 'kelvaro end-to-end stream record'
}

# e2e_note_input FILE: writes to FILE what standard input is, as /proc names it (pipe:[N]). Run
# just before the program takes its place (exec): the window takes standard input over and leaves
# /dev/null on descriptor 0, so the stream is known by this name.
e2e_note_input() { readlink /proc/self/fd/0 >"$1"; }

# e2e_stream_fds PID FILE: how many of the program's descriptors are the stream named in FILE
# (e2e_note_input). The window reads a stream through descriptors of its own, which it closes
# when the reading ends.
e2e_stream_fds() {
  local input fd count=0
  input=$(cat "$2") || return 1
  [ -d "/proc/$1/fd" ] || return 1
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$input" ] && count=$((count + 1))
  done
  echo "$count"
}

# e2e_answers_input PID: whether the window of program PID takes input now: a right click on
# the view opens its context menu, a window of its own, which Escape then closes. ($window is the
# program's window.)
e2e_answers_input() {
  local before
  before=$(e2e_visible_windows "$1")
  xdotool mousemove --window "$window" 100 60 click 3
  e2e_poll 40 e2e_visible_windows_are "$1" $((before + 1)) || return 1
  xdotool key Escape
  e2e_poll 40 e2e_visible_windows_are "$1" "$before"
}
e2e_visible_windows() { xdotool search --onlyvisible --pid "$1" 2>/dev/null | wc -l; }
e2e_visible_windows_are() { [ "$(e2e_visible_windows "$1")" -eq "$2" ]; }
