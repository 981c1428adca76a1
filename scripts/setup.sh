#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, and generates the
# ru_RU.UTF-8 locale, in which the tests must pass as well as in C.
# Idempotent: does nothing when everything is already there. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libpcap-dev libseccomp-dev
  iproute2 iputils-ping tcpdump tshark libcap2-bin
  xvfb xauth x11-apps imagemagick adwaita-qt6 xdotool xclip
  desktop-file-utils
  qt6-translations-l10n
  fonts-liberation fontconfig
  locales
)
test_locale=ru_RU.UTF-8

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# locale -a spells the locale ru_RU.utf8.
has_locale() { locale -a 2>/dev/null | grep -qix "${test_locale/UTF-8/utf8}"; }
[ ${#missing[@]} -eq 0 ] && has_locale && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then exec sudo "$0" "$@"; fi
  echo "setup.sh: run as root to install: ${missing[*]} ${test_locale}" >&2
  exit 1
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if ! has_locale; then
  # Uncomment the locale's line, or add it when the file lacks it; --keep-existing leaves the
  # locales already built alone.
  if grep -q "^# *$test_locale UTF-8\$" /etc/locale.gen; then
    sed -i "s/^# *\($test_locale UTF-8\)\$/\1/" /etc/locale.gen
  elif ! grep -q "^$test_locale UTF-8\$" /etc/locale.gen; then
    echo "$test_locale UTF-8" >>/etc/locale.gen
  fi
  locale-gen --keep-existing >/dev/null
fi
