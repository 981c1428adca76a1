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

# e2e_display [WIDTHxHEIGHTxDEPTH]: starts Xvfb on a free display and exports DISPLAY. Xvfb
# picks the number itself (-displayfd) and tells it once it listens, so scripts started together
# never share one.
e2e_display() {
  local told n _
  told=$(mktemp)
  Xvfb -displayfd 3 -screen 0 "${1:-1024x768x24}" -nolisten tcp 3>"$told" >/dev/null 2>&1 &
  E2E_XVFB=$!
  for _ in $(seq 100); do
    n=$(head -n 1 "$told")
    if [ -n "$n" ]; then
      rm -f "$told"
      export DISPLAY=":$n"
      return 0
    fi
    sleep 0.1
  done
  rm -f "$told"
  echo "FAIL: Xvfb did not start" >&2
  exit 1
}
