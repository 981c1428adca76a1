#!/usr/bin/env bash
# Starts the program under Xvfb and saves a screenshot of the whole screen, for review.
# Usage: scripts/screenshot.sh [output.png] [build dir]   (env: SCALE=2, THEME=dark, WAIT=2)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-screenshot.png}
build=${2:-build}
scale=${SCALE:-1}
width=$((800 * scale)); height=$((600 * scale))

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 "${width}x${height}x24" -nolisten tcp &
xvfb=$!
trap 'kill $program $xvfb 2>/dev/null || true' EXIT
sleep 1
args=()
[ "${THEME:-light}" = dark ] && args+=(-style Fusion) && export KELVARO_DARK=1
DISPLAY=$display QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale "$build/app/kelvaro" "${args[@]}" &
program=$!
sleep "${WAIT:-2}"
DISPLAY=$display import -window root "$out"
echo "saved $out"
