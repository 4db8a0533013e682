#!/usr/bin/env bash
# Installs everything Orvelle needs to build, run and test on Debian 12, through apt.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang clang-format
  libclang-rt-dev  # the sanitizer and libFuzzer runtimes, only recommended by clang
  libgtest-dev libgmock-dev googletest
  libgtk-4-dev libwebkitgtk-6.0-dev libsoup-3.0-dev libgnutls28-dev nlohmann-json3-dev
  libpulse-dev libpocketsphinx-dev
  # run: the on-device speech model and the sound server client tools
  pocketsphinx-en-us pulseaudio-utils
  # tests: a virtual display with a window manager, a session bus with accessibility, a sound
  # server, real speech recordings, certificate tools, validators and screenshots
  xvfb xauth openbox xdotool dbus dbus-x11 at-spi2-core
  python3 python3-gi gir1.2-atspi-2.0 gir1.2-glib-2.0 gir1.2-webkit-6.0 python3-pytest
  pulseaudio pocketsphinx-testdata gnutls-bin
  desktop-file-utils appstream imagemagick file dpkg-dev x11-utils libglib2.0-bin
)

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
