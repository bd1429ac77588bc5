#!/usr/bin/env bash
# Round trip of a native command from the page in the real window: the
# inline get_stack_change_state_command through the application's
# dispatcher against a handler on the same road that answers at once, 600
# calls each in interleaved blocks of 10, in one run. Needs the test build (the window
# harness) and xvfb-run. Usage: bench/bench_roundtrip.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/assets" "$work/home"
printf '<!doctype html><html><head><title>bench</title></head><body></body></html>' >"$work/assets/index.html"
script='
// The page clock is coarse (1 ms): each sample is a block of 10 calls.
const block = async (cmd) => { const t0 = performance.now(); for (let i = 0; i < 10; ++i) await quorvelBridge.invoke(cmd); return (performance.now() - t0) / 10; };
const native = [], echo = [];
for (let i = 0; i < 5; ++i) { await block("get_stack_change_state_command"); await block("harness_echo"); }
for (let i = 0; i < 60; ++i) { native.push(await block("get_stack_change_state_command")); echo.push(await block("harness_echo")); }
const p50 = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
return { native_p50_ms: p50(native), echo_p50_ms: p50(echo), p50_ratio: p50(native) / p50(echo) };'
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  bash tests/support/with_display.sh "$build/src/app/qz_shell_harness" --module "$build/src/app/libquorvel-hub-shell.so" \
  --data "$work/app-support" --assets "$work/assets" --admit "qzapp://localhost/" --native-commands -- "eval:$script" \
  2>/dev/null | grep '"step"'
