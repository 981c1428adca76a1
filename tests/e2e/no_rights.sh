#!/usr/bin/env bash
# The real program under Xvfb, run by an unprivileged user without capture rights: Start shows
# the error and the remedy line, the button comes back (Start works again), the program lives.
# Usage: no_rights.sh <kelvaro> [<kelvaro-capture>, default: the build tree's beside it]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
helper=${2:-$(dirname "$1")/../capture/kelvaro-capture}
[ -x "$helper" ] || e2e_fail "no capture helper at $helper"
e2e_display

# Copies the unprivileged user can reach wherever the build tree is (a home directory may be
# closed to others); the program runs the helper beside it.
scratch=$(mktemp -d)
chmod 755 "$scratch"
cp "$1" "$scratch/kelvaro"
cp "$helper" "$scratch/kelvaro-capture"
program=$scratch/kelvaro
# A sanitizer build reads its leak suppressions as that user too.
if [ -n "${LSAN_OPTIONS:-}" ]; then
  cp "$(dirname "$0")/../lsan.supp" "$scratch/lsan.supp"
  export LSAN_OPTIONS="suppressions=$scratch/lsan.supp"
fi
trap 'e2e_cleanup; rm -rf "$scratch"' EXIT

# no_new_privs: file capabilities a developer may have set on the binary do not apply.
setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
  env HOME=/tmp XDG_RUNTIME_DIR= XDG_CACHE_HOME= QT_QPA_PLATFORM=xcb "$program" >/dev/null 2>&1 &
kelvaro=$!
E2E_PIDS+=($kelvaro)
e2e_focus_window

# The system's text for EPERM in the program's own language, as the program words it.
eperm=$(perl -MPOSIX -e 'setlocale(LC_ALL, ""); my $t = strerror(1); $t =~ s/[ .]+$//; print $t')
# Copies the whole view through its context menu into $text; true once it shows the error line
# $1 times (the remedy line comes with it).
errors_shown() {
  text=$(e2e_copy_view) || return 1
  [ "$(grep -cxF "Ошибка: $eperm" <<<"$text" || true)" -ge "$1" ]
}

# Start twice: the second press only works if the first failed capture gave the button back.
# Each press is followed by copying the view until its error line shows (at most 10 more tries).
# The copy's right click gives the view the focus; the button comes before it in the tab order.
xdotool key --window "$window" space
errors_shown 1 || e2e_poll 10 errors_shown 1 || true
xdotool key --window "$window" shift+Tab space
errors_shown 2 || e2e_poll 10 errors_shown 2 || true
kill -0 "$kelvaro" 2>/dev/null || e2e_fail "the program ended"
printf '%s\n' "$text"
errors=$(grep -cxF "Ошибка: $eperm" <<<"$text" || true)
# The capability goes to the helper the program runs, never to the program itself.
helper=$scratch/kelvaro-capture
remedy="Нужны права на захват: sudo setcap cap_net_raw+ep $helper — так захватывать сможет любой пользователь; только ваша группа — сначала: sudo chgrp \"\$(id -gn)\" $helper && sudo chmod 0750 $helper"
remedies=$(grep -cxF "$remedy" <<<"$text" || true)
[ "$errors" -eq 2 ] || e2e_fail "expected the error line twice, saw $errors"
[ "$remedies" -eq 2 ] || e2e_fail "expected the remedy line twice, saw $remedies"
echo "PASS"
