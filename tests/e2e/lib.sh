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

# Waits for the program's window, focuses it and sets $window; fails when it never appears.
e2e_focus_window() {
  window=$(timeout 20 xdotool search --sync --name '^Kelvaro$' | head -n 1)
  [ -n "$window" ] || e2e_fail "the window did not appear"
  timeout 10 xdotool windowfocus --sync "$window"
}

# Milliseconds since the epoch.
e2e_now_ms() { date +%s%3N; }

# Waits (up to $2 tenths of a second) until namespace $1 has a packet socket open.
e2e_wait_for_capture() {
  local _
  for _ in $(seq "$2"); do
    [ "$(ip netns exec "$1" cat /proc/net/packet | wc -l)" -gt 1 ] && return 0
    sleep 0.1
  done
  return 1
}
