# Shared by the end-to-end scripts: two network namespaces joined by a veth pair
# (198.18.0.1 in A, 198.18.0.2 in B), an Xvfb display, and clean-up of both on exit.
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
E2E_PIDS=()

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do
    kill -9 "$pid" 2>/dev/null || true
  done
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

# Starts Xvfb on a free display and exports DISPLAY.
e2e_display() {
  local n
  for n in $(seq 120 160); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && return 0
    sleep 0.1
  done
  e2e_fail "Xvfb did not start"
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
