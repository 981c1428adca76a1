#!/usr/bin/env bash
# Saves the window at scale 1 and 2, light and dark, into one folder for review.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-screenshots}
mkdir -p "$out"
for scale in 1 2; do
  for theme in light dark; do
    SCALE=$scale THEME=$theme REPORTS=${REPORTS:-} bash scripts/screenshot.sh \
      "$out/kelvaro-$theme-x$scale.png" "${2:-build}"
  done
done
