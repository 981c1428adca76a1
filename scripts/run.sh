#!/usr/bin/env bash
# Sets up, builds and launches the program. Needs an X or Wayland desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kelvaro
# Capturing needs raw-socket rights; file capabilities give them without running a GUI as root.
as_root setcap cap_net_raw,cap_net_admin+eip "$build/app/kelvaro"
exec "$build/app/kelvaro" "$@"
