#!/usr/bin/env bash
# A page that fires CALLS worker calls of the shell (plugin:store|COMMAND on
# one store, default save) without waiting for any, in the real window: the
# page's tally of answers (results, the refusal, anything else) and the time
# until the last one came, and, sampled from outside every 50 ms, the
# window process's most threads at once and its peak resident set (VmHWM).
# Works with any tree's test build (the window harness), so that two trees
# can be compared. Needs xvfb-run.
# Usage: bench/page_flood.sh [build folder] [calls] [command]
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/debug}")
calls=${2:-50000}
command=${3:-save}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/assets" "$work/home"
printf '<!doctype html><html><head><title>bench</title></head><body></body></html>' >"$work/assets/index.html"
script="
const call = (k, a) => quorvelBridge.invoke(k, a);
const rid = await call('plugin:store|load', { path: 'flood.json' });
const t0 = performance.now();
const calls = [];
for (let i = 0; i < $calls; ++i) calls.push(call('plugin:store|$command', { rid }));
const tally = { answered: 0, refused: 0, other: 0 };
for (const r of await Promise.allSettled(calls)) {
  if (r.status === 'fulfilled') ++tally.answered;
  else if (/ refused: /.test(r.reason)) ++tally.refused;
  else ++tally.other;
}
tally.ms_to_last_answer = Math.round(performance.now() - t0);
tally.later_call = await call('plugin:store|length', { rid });
return tally;"
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  bash tests/support/with_display.sh "$build/src/app/qz_shell_harness" --module "$build/src/app/libquorvel-hub-shell.so" \
  --data "$work/app-support" --assets "$work/assets" --admit "qzapp://localhost/" -- "eval:$script" \
  >"$work/out" 2>/dev/null &
runner=$!
# The harness is the process whose arguments name this run's data folder.
pid=
while [[ -z "$pid" ]] && kill -0 "$runner" 2>/dev/null; do
  for status in /proc/[0-9]*/cmdline; do
    if tr '\0' ' ' <"$status" 2>/dev/null | grep -q "^$build/src/app/qz_shell_harness .*$work/app-support"; then
      pid=${status#/proc/}
      pid=${pid%/cmdline}
      break
    fi
  done
  sleep 0.01
done
peak=0
hwm=0
while [[ -n "$pid" && -r /proc/$pid/status ]]; do
  read -r threads now < <(awk '/^Threads:/ { t = $2 } /^VmHWM:/ { h = $2 } END { print t, h }' "/proc/$pid/status" 2>/dev/null)
  [[ -n "${threads:-}" && "$threads" -gt "$peak" ]] && peak=$threads
  [[ -n "${now:-}" ]] && hwm=$now
  sleep 0.05
done
wait "$runner"
echo "exit status $? (calls $calls, plugin:store|$command): most threads $peak, VmHWM $hwm kB"
grep '"step"' "$work/out" || echo "no answer from the page"
