#!/usr/bin/env bash
# Starts Orvelle from a build folder or installed prefix on a private virtual display, waits for
# the kit service's page, saves a screenshot of the window and quits.
#   scripts/screenshot.sh [PREFIX [OUTPUT.png]] [--user-home]
# Defaults: PREFIX=build, OUTPUT=orvelle-screenshot.png. --user-home keeps your HOME and XDG
# folders (your paired kits show); otherwise temporary ones are used.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${1:-build}"
output="${2:-orvelle-screenshot.png}"
shift $(( $# < 2 ? $# : 2 ))
PYTHONPATH="$root/tests/e2e${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
  exec /usr/bin/python3 -m harness screenshot "$prefix" "$output" "$@"
