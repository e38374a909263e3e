#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing the client:
# installs the Debian packages and fetches the pinned SQLite cipher amalgamation.
# Safe to run again; it does nothing that is already done.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config ccache git clang-format
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-5compat-dev
  qt6-l10n-tools qt6-translations-l10n qt6-image-formats-plugins libgl-dev
  libssl-dev openssl ca-certificates tzdata
  libtinyxml2-dev gsoap libgsoap-dev
  libgumbo-dev  # the HTML5 parser that message content goes through
  libp11-kit-dev p11-kit p11-kit-modules softhsm2 opensc
  libudev-dev
  libproxy1v5  # the desktop's proxy setting (GNOME, KDE, PAC), loaded by the first call
  squid  # the real HTTP proxy of the proxy tests (tst_proxy, tst_proxyclient)
  weston qt6-wayland  # a Wayland-only session (weston, headless) for tst_startoptions
  dbus-daemon  # dbus-run-session: private session buses for the notification tests
  libbenchmark-dev
  clang libclang-rt-14-dev  # the libFuzzer programs of scripts/fuzz.sh
  dpkg-dev desktop-file-utils  # scripts/package.sh and the check of its desktop entries
  help2man  # the manual page, written from --help
  lintian appstream man-db  # the package test: lintian, the AppStream metainfo, the manual page
  xvfb xauth x11-apps imagemagick fonts-noto-cjk xdotool trayer
  python3  # the screenshot script's record of a desktop notification
  libxcb1-dev  # the X11 hot keys
  libglib2.0-dev libglib2.0-bin  # GSettings (GNOME's notification banners) and its test schema
  dbus  # private buses for the resume and network tests
  at-spi2-core python3-pyatspi  # the screen-reader walk of the windows (tst_atspiwalk)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm fetches the cipher amalgamation; a machine may carry its own Node.js build
# (which bundles npm and conflicts with Debian's npm package).
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$here/scripts/fetch-sqlite3mc.sh"
