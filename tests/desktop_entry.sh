#!/usr/bin/env bash
# The desktop entry: valid, it takes the file a file manager hands it, it declares the capture
# files' MIME types (so that "Open with" offers the program for them), and the install puts it
# where desktops look for it.
# Usage: desktop_entry.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
entry=$source_dir/app/data/kelvaro.desktop

if ! command -v desktop-file-validate >/dev/null; then
    echo "desktop-file-validate (scripts/setup.sh) missing" >&2
    exit 77
fi
desktop-file-validate "$entry"

fail() {
    echo "desktop_entry: $*" >&2
    exit 1
}
value() { sed -n "s/^$1=//p" "$entry"; }

[ "$(value Exec)" = "kelvaro %f" ] || fail "Exec is '$(value Exec)', not 'kelvaro %f'"
mime=";$(value MimeType)"
for type in application/vnd.tcpdump.pcap application/x-pcapng; do
    case $mime in
        *";$type;"*) ;;
        *) fail "MimeType lacks $type" ;;
    esac
done

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
cmp "$entry" "$prefix/share/applications/kelvaro.desktop" || fail "not installed to share/applications"
echo "desktop entry ok"
