#!/usr/bin/env bash
# Installs what Orvelle needs, builds it, and starts it with the bundled reference kit service.
# Without a display it runs under a virtual one, saves a screenshot of the window and quits.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/bin/orvelle
fi

shot="$PWD/orvelle-screenshot.png"
scripts/screenshot.sh build "$shot" --user-home
echo "There is no display here, so Orvelle ran under a virtual one: its window is in $shot"
