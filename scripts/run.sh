#!/usr/bin/env bash
# Installs what building and running Orvelle need, builds the application (without the tests)
# and starts it with the bundled reference kit service. Without a display it runs under a
# virtual one, saves a screenshot of the window and quits. scripts/test.sh installs and builds
# the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
headed=
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then headed=1; fi

if [ -n "$headed" ]; then scripts/install-deps.sh; else scripts/install-deps.sh --headless; fi
# A new build folder leaves the tests out; one that exists keeps its settings.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DORVELLE_TESTS=OFF >/dev/null
fi
# The application target brings all it starts: the service guard, the reference kit service
# and the module its web processes load.
cmake --build build -j "$(nproc)" --target orvelle

if [ -n "$headed" ]; then
  exec build/bin/orvelle
fi

shot="$PWD/orvelle-screenshot.png"
scripts/screenshot.sh build "$shot" --user-home
echo "There is no display here, so Orvelle ran under a virtual one: its window is in $shot"
