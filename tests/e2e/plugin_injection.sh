#!/usr/bin/env bash
# Code that a user names in Qt's environment (a style plugin through QT_PLUGIN_PATH and
# QT_STYLE_OVERRIDE) runs in the window's process, so that process must hold no capability: the
# capture helper alone does. Here the helper has its capability set, and an unprivileged user runs
# the window with a plugin of the user's own: the plugin runs, sees no capability, and the window
# still captures through the helper. The helper, run with the same environment, loads nothing of
# it and still captures.
# Usage: plugin_injection.sh <kelvaro> <kelvaro-capture>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
program_built=$1
helper_built=$2

moc=$(pkg-config --variable=libexecdir Qt6Core 2>/dev/null)/moc
if ! command -v g++ >/dev/null || [ ! -x "$moc" ] || ! pkg-config --exists Qt6Widgets; then
  echo "SKIP: needs g++, moc and Qt6Widgets' pkg-config file (qt6-base-dev, qt6-base-dev-tools)"
  exit 77
fi

scratch=$(mktemp -d)
chmod 755 "$scratch"
trap 'e2e_cleanup; rm -rf "$scratch"' EXIT
# Where the plugin writes what it saw: any user may write there.
seen=$scratch/seen
mkdir -m 1777 "$seen"
probe=$seen/probe

# The plugin: on loading and when asked for its style, it writes the program it runs in and that
# process's effective capabilities.
mkdir -p "$scratch/src" "$scratch/plugins/styles"
cat >"$scratch/src/probe.json" <<'EOF'
{ "Keys": [ "kelvaroprobe" ] }
EOF
cat >"$scratch/src/probe.cpp" <<EOF
#include <QStylePlugin>

#include <unistd.h>

#include <fstream>
#include <string>

namespace {
void Record(const char* when) {
    char exe[4096] = {};
    readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::ifstream status("/proc/self/status");
    std::ofstream out("$probe", std::ios::app);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            out << when << ' ' << exe << ' ' << line << '\n';
        }
    }
}
__attribute__((constructor)) void OnLoad() { Record("loaded"); }
}  // namespace

class TProbeStylePlugin : public QStylePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QStyleFactoryInterface_iid FILE "probe.json")

public:
    QStyle* create(const QString&) override {
        Record("create");
        return nullptr;
    }
};

#include "probe.moc"
EOF
# shellcheck disable=SC2046
"$moc" $(pkg-config --cflags Qt6Widgets) "$scratch/src/probe.cpp" -o "$scratch/src/probe.moc"
# shellcheck disable=SC2046
g++ -std=c++17 -fPIC -shared -I"$scratch/src" "$scratch/src/probe.cpp" \
  $(pkg-config --cflags --libs Qt6Widgets) -o "$scratch/plugins/styles/libkelvaroprobe.so"

# Root-owned copies the unprivileged user can reach; the helper gets its capability, as an
# installation gives it, and the window none.
cp "$program_built" "$scratch/kelvaro"
cp "$helper_built" "$scratch/kelvaro-capture"
setcap -r "$scratch/kelvaro" 2>/dev/null || true
setcap cap_net_raw+ep "$scratch/kelvaro-capture"
# A sanitizer build reads its leak suppressions as that user too.
if [ -n "${LSAN_OPTIONS:-}" ]; then
  cp "$(dirname "$0")/../lsan.supp" "$scratch/lsan.supp"
  export LSAN_OPTIONS="suppressions=$scratch/lsan.supp"
fi
hostile=(QT_PLUGIN_PATH="$scratch/plugins" QT_STYLE_OVERRIDE=kelvaroprobe)
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

e2e_namespaces
e2e_display

# The window as an unprivileged user, in namespace A, with the plugin named in its environment.
ip netns exec "$E2E_NS_A" "${as_nobody[@]}" env HOME=/tmp XDG_RUNTIME_DIR= XDG_CACHE_HOME= QT_QPA_PLATFORM=xcb \
  "${hostile[@]}" "$scratch/kelvaro" >/dev/null 2>&1 &
kelvaro=$!
E2E_PIDS+=($kelvaro)
e2e_focus_window
grep -q "^create $scratch/kelvaro CapEff:" "$probe" 2>/dev/null || e2e_fail "the plugin did not run"
cat "$probe"
# Every line the window's process wrote: no capability, ever.
if grep "$scratch/kelvaro CapEff:" "$probe" | grep -v "CapEff:[[:space:]]*0000000000000000$"; then
  e2e_fail "the plugin ran with capabilities"
fi

# Start captures on the veth address (the list's first entry) through the helper.
xdotool key --window "$window" space
e2e_wait_for_capture "$E2E_NS_A" 50 || e2e_fail "the capture did not start"
helper=$(pgrep -P "$kelvaro" -x kelvaro-capture || true)
[ -n "$helper" ] || e2e_fail "no helper runs under the window"
# The interface turns promiscuous when the helper opens it, a moment before the helper drops its
# capabilities and forbids gaining any: wait for that (5 s at most), then look.
dropped() {
  grep -qE '^CapPrm:[[:space:]]*0000000000000000$' "/proc/$helper/status" &&
    grep -qE '^NoNewPrivs:[[:space:]]*1$' "/proc/$helper/status"
}
e2e_poll 50 dropped || true
grep -E '^(CapEff|CapPrm|NoNewPrivs):' "/proc/$helper/status"
grep -qE '^CapEff:[[:space:]]*0000000000000000$' "/proc/$helper/status" ||
  e2e_fail "the open helper kept a capability"
grep -qE '^NoNewPrivs:[[:space:]]*1$' "/proc/$helper/status" ||
  e2e_fail "the open helper may still gain privileges"
for i in $(seq 5); do
  ip netns exec "$E2E_NS_B" bash -c "echo kelvaro-probe-$i >/dev/udp/$E2E_ADDRESS_A/9" || true
  sleep 0.1
done
# The datagrams reach the view a moment after they arrive: the view is copied until one shows.
shows_peer() { e2e_copy_view | grep -q "$E2E_ADDRESS_B"; }
e2e_poll 10 shows_peer || e2e_fail "the window showed no captured datagram"
xdotool key --window "$window" space

# The helper itself with the same environment, and the plugin preloaded too, capturing on
# loopback for a moment: nothing of the plugin loads, and the datagram sent meanwhile is in its
# output.
stream=$scratch/stream
lines_before=$(wc -l <"$probe")
# Its input is a pipe held open until the datagram is in its output: the helper ends as it closes.
mkfifo "$scratch/helper-input"
ip netns exec "$E2E_NS_A" "${as_nobody[@]}" env "${hostile[@]}" \
  LD_PRELOAD="$scratch/plugins/styles/libkelvaroprobe.so" \
  "$scratch/kelvaro-capture" 127.0.0.1 <"$scratch/helper-input" >"$stream" &
direct=$!
E2E_PIDS+=($direct)
exec {helper_input}>"$scratch/helper-input"
# The stream's section header comes once the capture is open.
e2e_poll 50 test -s "$stream" || e2e_fail "the helper did not open the capture"
ip netns exec "$E2E_NS_A" bash -c 'echo kelvaro-loopback-probe >/dev/udp/127.0.0.1/9' || true
captured_probe() { tcpdump -n -A -r "$stream" 2>/dev/null | grep -aq kelvaro-loopback-probe; }
e2e_poll 50 captured_probe || true
exec {helper_input}>&-
wait "$direct" || e2e_fail "the helper failed: status $?"
[ "$(wc -l <"$probe")" -eq "$lines_before" ] || e2e_fail "the helper loaded the plugin"
# A pcapng stream, which starts with its section header once the capture is open, and which
# tcpdump reads with the datagram in it.
[ "$(head -c 4 "$stream" | od -An -tx1 | tr -d ' \n')" = 0a0d0d0a ] ||
  e2e_fail "the helper did not open the capture"
tcpdump -n -A -r "$stream" 2>/dev/null | grep -aq kelvaro-loopback-probe ||
  e2e_fail "the helper captured nothing"
echo "PASS"
