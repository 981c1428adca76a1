# Shared by the end-to-end scripts: two network namespaces joined by a veth pair
# (198.18.0.1 in A, 198.18.0.2 in B), an Xvfb display (display.sh), and clean-up of both on exit.
# Needs root, Xvfb and xdotool.

# Without root there are no namespaces and no other users: skip (ctest reads 77 as skipped).
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root"
  exit 77
fi

E2E_NS_A=kelvaro-e2e-$$-a
E2E_NS_B=kelvaro-e2e-$$-b
E2E_ADDRESS_A=198.18.0.1
E2E_ADDRESS_B=198.18.0.2
source "$(dirname "${BASH_SOURCE[0]}")/display.sh"

e2e_cleanup() {
  e2e_stop_started
  ip netns del "$E2E_NS_A" 2>/dev/null || true
  ip netns del "$E2E_NS_B" 2>/dev/null || true
}
trap e2e_cleanup EXIT

e2e_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

e2e_namespaces() {
  ip netns add "$E2E_NS_A"
  ip netns add "$E2E_NS_B"
  ip link add kelvaro-e2e-a netns "$E2E_NS_A" type veth peer name kelvaro-e2e-b netns "$E2E_NS_B"
  ip -n "$E2E_NS_A" addr add "$E2E_ADDRESS_A/24" dev kelvaro-e2e-a
  ip -n "$E2E_NS_B" addr add "$E2E_ADDRESS_B/24" dev kelvaro-e2e-b
  ip -n "$E2E_NS_A" link set kelvaro-e2e-a up
  ip -n "$E2E_NS_B" link set kelvaro-e2e-b up
  ip -n "$E2E_NS_A" link set lo up
  ip -n "$E2E_NS_B" link set lo up
}

# Waits for the program's window (its title names what it shows after a dash), focuses it and
# sets $window; fails when it never appears.
e2e_focus_window() {
  window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Kelvaro( — .*)?$' | head -n 1)
  [ -n "$window" ] || e2e_fail "the window did not appear"
  timeout 10 xdotool windowfocus --sync "$window"
}

# Milliseconds since the epoch.
e2e_now_ms() { date +%s%3N; }

# e2e_poll TENTHS COMMAND...: runs the command every tenth of a second until it succeeds, for at
# most TENTHS tenths; fails when it never does. Scripts wait for what they need this way, never
# for a fixed time.
e2e_poll() {
  local tenths=$1 _
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# Whether namespace $1 has a packet socket open.
e2e_capture_open() { [ "$(ip netns exec "$1" cat /proc/net/packet | wc -l)" -gt 1 ]; }

# Waits (up to $2 tenths of a second) until namespace $1 has a packet socket open.
e2e_wait_for_capture() { e2e_poll "$2" e2e_capture_open "$1"; }

# Whether interface $2 in namespace $1 has received at least $3 packets.
e2e_received_at_least() {
  [ "$(ip netns exec "$1" cat "/sys/class/net/$2/statistics/rx_packets")" -ge "$3" ]
}

# e2e_copy_view: the view's whole text, copied through its context menu, on standard output. The
# clipboard holds a marker first, so the copy is waited for, not guessed at.
e2e_copy_view() {
  local marker=kelvaro-e2e-clipboard-marker-$RANDOM
  # xclip stays behind to serve the marker: it must not hold the caller's output open.
  printf '%s' "$marker" | timeout 5 xclip -i -selection clipboard >/dev/null 2>&1
  e2e_poll 50 e2e_clipboard_holds "$marker" || return 1
  xdotool mousemove --window "$window" 100 60 click 3
  sleep 0.3 # the menu maps: nothing outside the program tells when
  xdotool key Down Return
  e2e_poll 50 e2e_clipboard_changed_from "$marker" || return 1
  printf '%s' "$E2E_CLIPBOARD"
}
# Whether the clipboard can be read and holds $1; what it holds goes to $E2E_CLIPBOARD.
e2e_clipboard_holds() {
  E2E_CLIPBOARD=$(timeout 5 xclip -o -selection clipboard 2>/dev/null) || return 1
  [ "$E2E_CLIPBOARD" = "$1" ]
}
e2e_clipboard_changed_from() {
  E2E_CLIPBOARD=$(timeout 5 xclip -o -selection clipboard 2>/dev/null) || return 1
  [ "$E2E_CLIPBOARD" != "$1" ]
}
