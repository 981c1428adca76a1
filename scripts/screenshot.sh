#!/usr/bin/env bash
# Starts the program under Xvfb and saves a screenshot of the whole screen, for review.
# Usage: scripts/screenshot.sh [output.png] [build dir]
#   SCALE=2       HiDPI scale factor
#   THEME=dark    the desktop's dark Adwaita style
#   REPORTS=1     fill the view with a few reports first (needs root: captures loopback traffic)
#   FIND=text     then find `text` (Ctrl+F): the match shows selected, e.g. on a dump row
#   DRAG=1        then also drag a selection over part of the dump row under the find bar
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/e2e/display.sh
out=${1:-screenshot.png}
build=${2:-build}
scale=${SCALE:-1}
width=$((800 * scale))
height=$((600 * scale))

# Set before anything is started, so that a failure at any step leaves nothing running.
trap e2e_stop_started EXIT
e2e_display "${width}x${height}x24"
args=()
[ "${THEME:-light}" = dark ] && args+=(-style Adwaita-Dark)
QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale "$build/app/kelvaro" "${args[@]}" &
E2E_PIDS+=($!)
sleep "${WAIT:-2}"
if [ -n "${REPORTS:-}" ]; then
  # Pick the loopback entry (the last), press Start, and send three datagrams to loopback.
  xdotool search --sync --onlyvisible --name '^Kelvaro( — .*)?$' windowfocus --sync >/dev/null 2>&1 || true
  # Start, the view, the list (its last entry), the port field, the filter field, Start.
  xdotool key Tab Tab End Tab Tab Tab space
  sleep 0.5
  "$build/bench/kelvaro_flood" --to 127.0.0.1 --port 7 --size 100 --count 3 --rate 10 >/dev/null
  sleep 0.5
fi
if [ -n "${FIND:-}" ]; then
  xdotool key ctrl+f
  sleep 0.3
  xdotool type --delay 20 "$FIND"
  xdotool key Return Escape
  sleep 0.5
fi
if [ -n "${DRAG:-}" ]; then
  # Across the middle of the view's third row from the bottom of what is shown.
  row_y=$((height * 40 / 100))
  xdotool mousemove $((width * 20 / 100)) "$row_y" mousedown 1 \
    mousemove $((width * 45 / 100)) "$row_y" mouseup 1
  sleep 0.5
fi
import -window root "$out"
echo "saved $out"
