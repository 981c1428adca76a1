# shellcheck shell=bash
# The display for scripts that drive the real window: an Xvfb on a free display number, and the
# clean-up of it and of the processes the script started (their pids go in E2E_PIDS). Sourced by
# lib.sh and by scripts/screenshot.sh; needs Xvfb, not root.

E2E_PIDS=()
E2E_XVFB=

# Kills the started processes, then stops Xvfb with SIGTERM: it then removes its lock and
# socket, which after a SIGKILL would stay and keep the display number taken. For an exit trap.
e2e_stop_started() {
  local pid _
  for pid in "${E2E_PIDS[@]}"; do
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true # reaped here, the shell does not report it as "Killed"
  done
  [ -n "$E2E_XVFB" ] || return 0
  kill -TERM "$E2E_XVFB" 2>/dev/null || true
  for _ in $(seq 20); do
    kill -0 "$E2E_XVFB" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$E2E_XVFB" 2>/dev/null || true
}

# e2e_display [WIDTHxHEIGHTxDEPTH]: starts Xvfb on a free display and exports DISPLAY.
e2e_display() {
  local n _
  for n in $(seq 120 160); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  Xvfb ":$n" -screen 0 "${1:-1024x768x24}" -nolisten tcp >/dev/null 2>&1 &
  E2E_XVFB=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && return 0
    sleep 0.1
  done
  echo "FAIL: Xvfb did not start" >&2
  exit 1
}
