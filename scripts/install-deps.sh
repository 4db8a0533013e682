#!/usr/bin/env bash
# Installs what Orvelle needs on Debian 12, 13 or testing, through apt (the same names on each):
#   scripts/install-deps.sh              building and running the application
#   scripts/install-deps.sh --headless   and what running it without a display takes (a virtual
#                                        one, on which scripts/run.sh takes a screenshot)
#   scripts/install-deps.sh --tests      everything: also what building and running the tests,
#                                        the sanitizer and fuzzing builds and the benchmarks take
set -euo pipefail

run=(
  # build
  build-essential cmake ninja-build pkg-config
  # the window: GTK 3 and WebKit2GTK 4.1, the toolkit a build on Debian 12 takes (see README)
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsoup-3.0-dev libgnutls28-dev nlohmann-json3-dev
  libpulse-dev libpocketsphinx-dev
  # run: the on-device speech model, and the loader of the SVG icons (only recommended by GTK)
  pocketsphinx-en-us librsvg2-common
)
headless=(
  # a virtual display with a window manager and a session bus, X tools and screenshots
  python3 xvfb openbox x11-utils xdotool dbus imagemagick
)
tests=(
  # the build of the other toolkit, GTK 4 and WebKitGTK 6.0, which the tests cover too
  libgtk-4-dev libwebkitgtk-6.0-dev
  # build: layout check, clang for fuzzing, the sanitizer and libFuzzer runtimes (only
  # recommended by clang), the unit test framework
  clang clang-format libclang-rt-dev libgtest-dev libgmock-dev googletest
  # a session bus with accessibility, the keymap reader (the tests press keys by their codes), a
  # sound server and its client tools, real speech recordings, certificate tools, validators; the
  # GTK 3 bindings the tests' own drag source window is made with
  xauth dbus-x11 at-spi2-core x11-xkb-utils
  python3-gi gir1.2-atspi-2.0 gir1.2-glib-2.0 gir1.2-webkit-6.0 gir1.2-gtk-3.0 python3-pytest
  pulseaudio pulseaudio-utils pocketsphinx-testdata gnutls-bin
  desktop-file-utils appstream file dpkg-dev libglib2.0-bin
  # minimal chroots of the other Debian suites, which scripts/test-suite.sh tests in
  debootstrap
)

packages=("${run[@]}")
case "${1:-}" in
  "") ;;
  --headless) packages+=("${headless[@]}") ;;
  --tests) packages+=("${headless[@]}" "${tests[@]}") ;;
  *) echo "usage: $0 [--headless | --tests]" >&2; exit 2 ;;
esac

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
