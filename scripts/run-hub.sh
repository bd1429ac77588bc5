#!/usr/bin/env bash
# Runs the Hub the way this machine allows: the desktop application
# (`quorvel-hub`) where a display answers, otherwise the headless start
# (`quorvel-hub --detached`), so that one command always reaches the Hub's
# start. Takes the executable's path, by default the release build's.
set -uo pipefail

hub=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/release/src/app/quorvel-hub"}

headless() {
  echo "run-hub: no display answers; starting the Hub headless: quorvel-hub --detached" >&2
  exec "$hub" --detached
}

[[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] || headless

# The desktop application runs until its tray's Quit. Without a display it
# ends at once with status 101 and one line saying so, having written
# nothing: the headless start then takes over.
err=$(mktemp)
trap 'rm -f "$err"' EXIT
# Its standard error goes to the terminal and into the file; its standard
# output to the terminal.
{ "$hub" 2>&1 1>&3 3>&- | tee "$err" >&2; } 3>&1
status=${PIPESTATUS[0]}
if [[ $status -eq 101 ]] && grep -q '^error while running Quorvel Hub Desktop: cannot open display' "$err"; then
  headless
fi
exit "$status"
