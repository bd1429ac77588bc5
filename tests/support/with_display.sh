#!/usr/bin/env bash
# Runs a test program on a private X display with its own D-Bus session and,
# when installed, the openbox window manager (maximise, minimise and moves
# need one). Without xvfb-run the program is skipped (exit 77), except under
# CI (CI=true), where every tool is installed and a skip would hide that.
set -euo pipefail

if ! command -v xvfb-run >/dev/null; then
  if [[ "${CI:-}" == "true" ]]; then
    echo "CI=true but xvfb-run is missing" >&2
    exit 1
  fi
  echo "xvfb-run is missing: the window tests are skipped" >&2
  exit 77
fi

inner=$(mktemp)
trap 'rm -f "$inner"' EXIT
cat >"$inner" <<'INNER'
set -euo pipefail
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  trap 'kill "$wm" 2>/dev/null || true' EXIT
fi
"$@"
INNER
session=()
command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
xvfb-run -a -s "-screen 0 1920x1080x24" "${session[@]}" bash "$inner" "$@"
