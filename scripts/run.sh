#!/usr/bin/env bash
# Installs what Orvelle needs, builds it, and starts it with the bundled reference kit service.
# Without a display it runs under a virtual one and saves a screenshot of the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/bin/orvelle
fi

shot="$PWD/orvelle-screenshot.png"
work=$(mktemp -d)
cleanup() { kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
exec 3<> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
for _ in $(seq 50); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/displayfd")"
openbox >/dev/null 2>&1 &
eval "$(dbus-launch --sh-syntax)"
build/bin/orvelle &
app=$!
for _ in $(seq 100); do xdotool search --name '^Orvelle$' >/dev/null 2>&1 && break; sleep 0.1; done
sleep 4  # let the service start and the page paint
import -window root "$shot"
echo "Orvelle is running under a virtual display; a screenshot of its window is in $shot"
xdotool key --clearmodifiers ctrl+q || true
wait "$app" || true
kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true
