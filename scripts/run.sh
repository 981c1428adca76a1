#!/usr/bin/env bash
# Sets up, builds and launches the program. Needs an X or Wayland desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

bash scripts/setup.sh
# The release preset's tree (build-rel), apart from the tests' (build): neither rebuilds the other.
build=build-rel
cmake --preset release >/dev/null
cmake --build --preset release --target kelvaro kelvaro-capture
# Capturing needs raw-socket rights. Only the small capture helper gets them, never the window:
# Qt loads plugins that any user can name in the environment.
as_root setcap cap_net_raw+ep "$build/capture/kelvaro-capture"
# A window binary of an earlier build may still carry them.
as_root setcap -r "$build/app/kelvaro" 2>/dev/null || true
exec "$build/app/kelvaro" "$@"
