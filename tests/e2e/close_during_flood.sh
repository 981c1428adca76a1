#!/usr/bin/env bash
# The real program under Xvfb captures a flood; SIGTERM (what a session's end sends) must close
# it within a second with status 0 and leave no packet socket behind.
# Usage: close_during_flood.sh <kelvaro> <kelvaro_flood>
set -euo pipefail
program=$1
flood=$2
source "$(dirname "$0")/lib.sh"

e2e_namespaces
e2e_display

ip netns exec "$E2E_NS_A" env QT_QPA_PLATFORM=xcb "$program" &
kelvaro=$!
E2E_PIDS+=($kelvaro)
e2e_focus_window
# The button has the focus first; the veth address is the list's first entry.
xdotool key --window "$window" space
e2e_wait_for_capture "$E2E_NS_A" 50 || e2e_fail "the capture did not start"

ip netns exec "$E2E_NS_B" "$flood" --to "$E2E_ADDRESS_A" --rate 200000 --seconds 5 >/dev/null &
E2E_PIDS+=($!)
# The program is in the middle of the flood once the interface has taken a good part of it.
e2e_poll 100 e2e_received_at_least "$E2E_NS_A" kelvaro-e2e-a 200000 ||
  e2e_fail "the flood did not arrive"

start=$(e2e_now_ms)
kill -TERM "$kelvaro"
# A watchdog ends a program that hangs, so the test fails instead of waiting forever.
(sleep 5 && kill -9 "$kelvaro") >/dev/null 2>&1 &
E2E_PIDS+=($!)
status=0
wait "$kelvaro" || status=$?
took=$(($(e2e_now_ms) - start))
echo "exited with status $status after $took ms"
[ "$status" -eq 0 ] || e2e_fail "exit status $status"
[ "$took" -le 1000 ] || e2e_fail "took $took ms to exit"
[ "$(ip netns exec "$E2E_NS_A" cat /proc/net/packet | wc -l)" -le 1 ] || e2e_fail "a packet socket is left"
echo "PASS"
