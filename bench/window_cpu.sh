#!/usr/bin/env bash
# The window's processor time and start-up, by hand on a display (run it
# under xvfb-run and dbus-run-session, see bench/README.md).
#
#   bench/window_cpu.sh desktop HUB BARE DIR [SECONDS]
#     Starts HUB (quorvel-hub, a `docker` stand-in that answers nothing, the
#     Hub API answered by a loopback server on 127.0.0.1:5002) and BARE DIR
#     (qz_bench_bare_webview showing DIR/index.html) side by side, each with
#     its own HOME; prints exec -> window mapped for both and exec -> "Desktop
#     setup completed" for HUB; hides both windows, lets them settle 10 s and
#     prints the processor time of each process tree over SECONDS (120).
#
#   bench/window_cpu.sh start-page HARNESS MODULE DIR [SECONDS]
#     Shows DIR's start page in HARNESS (qz_shell_harness, module MODULE)
#     with a Hub that keeps starting, then the same document without its
#     script (only the spinner moves), one after the other; prints the
#     processor time of each process tree over SECONDS (60) and the share of
#     one core.
set -euo pipefail

hz=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
# Each program runs in a group of its own (setsid); the server is one process.
trap 'for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# The process and every descendant.
tree() {
  local all=("$1") i=0
  while ((i < ${#all[@]})); do
    all+=($(cat /proc/"${all[i]}"/task/*/children 2>/dev/null || true))
    i=$((i + 1))
  done
  echo "${all[@]}"
}
# Clock ticks of user and system time the tree has used.
ticks() {
  local sum=0
  for p in $(tree "$1"); do
    [[ -r /proc/$p/stat ]] || continue
    sum=$((sum + $(awk '{sub(/.*\) /, ""); print $12 + $13}' /proc/"$p"/stat)))
  done
  echo "$sum"
}
now_ms() { date +%s%3N; }
# Waits until a mapped window of this process group's name shows up.
wait_mapped() {
  until xdotool search --onlyvisible --pid "$1" >/dev/null 2>&1; do sleep 0.01; done
}
measure() {  # LABEL PID SECONDS
  local before after
  before=$(ticks "$2")
  sleep "$3"
  after=$(ticks "$2")
  awk -v l="$1" -v t=$((after - before)) -v hz="$hz" -v s="$3" \
    'BEGIN { printf "%-28s %7.2f s of processor time over %d s (%.2f%% of a core)\n", l, t / hz, s, 100 * t / hz / s }'
}

mode=${1:?mode}
shift
if [[ $mode == desktop ]]; then
  hub=$1 bare=$2 dir=$3 seconds=${4:-120}
  mkdir -p "$work/bin" "$work/hub/home" "$work/hub/run" "$work/bare/home"
  chmod 700 "$work/hub/run"
  printf '#!/bin/sh\necho "Cannot connect to the Docker daemon" >&2\nexit 1\n' >"$work/bin/docker"
  chmod +x "$work/bin/docker"
  # The Hub API on its default port: a loopback server whose health
  # address answers 200.
  mkdir -p "$work/www/api/health"
  echo '{"status":"ok"}' >"$work/www/api/health/live"
  python3 -m http.server --bind 127.0.0.1 5002 --directory "$work/www" >/dev/null 2>&1 &
  pids+=($!)
  start=$(now_ms)
  HOME=$work/hub/home XDG_DATA_HOME=$work/hub/home/.local/share XDG_CONFIG_HOME=$work/hub/home/.config \
    XDG_RUNTIME_DIR=$work/hub/run PATH=$work/bin:$PATH setsid "$hub" >/dev/null 2>&1 &
  hub_pid=$!
  pids+=($hub_pid)
  wait_mapped "$hub_pid"
  echo "quorvel-hub: exec -> window mapped $(($(now_ms) - start)) ms"
  log=$(find "$work/hub/home" -name '*.log' -path '*desktop*' 2>/dev/null | head -1)
  until [[ -n $log ]] && grep -q "Desktop setup completed" "$log"; do
    sleep 0.01
    log=$(find "$work/hub/home" -name '*.log' 2>/dev/null | xargs grep -l "Desktop setup" 2>/dev/null | head -1 || true)
  done
  echo "quorvel-hub: exec -> setup done $(($(now_ms) - start)) ms"
  start=$(now_ms)
  HOME=$work/bare/home XDG_DATA_HOME=$work/bare/home/.local/share XDG_CONFIG_HOME=$work/bare/home/.config \
    setsid "$bare" "$dir" >/dev/null 2>&1 &
  bare_pid=$!
  pids+=($bare_pid)
  wait_mapped "$bare_pid"
  echo "bare view:   exec -> window mapped $(($(now_ms) - start)) ms"
  sleep 5
  wmctrl -c "Quorvel Hub"
  # Minimised, so that GTK and WebKit know it is out of sight (a bare
  # program has no hide of its own).
  xdotool search --onlyvisible --pid "$bare_pid" windowminimize >/dev/null 2>&1
  sleep 10
  measure "quorvel-hub, hidden" "$hub_pid" "$seconds" &
  measure "bare view, hidden" "$bare_pid" "$seconds" &
  wait %measure 2>/dev/null || wait
elif [[ $mode == start-page ]]; then
  harness=$1 module=$2 dir=$3 seconds=${4:-60}
  cp -r "$dir" "$work/with" && cp -r "$dir" "$work/without"
  sed -i 's#<script[^>]*src="[^"]*bootstrap.js"[^>]*></script>##' "$work/without/index.html"
  # The starting view: a Hub whose one service keeps starting.
  cat >"$work/commands.json" <<'JSON'
{"get_startup_progress_command": {"value": {"services": [{"label": "Database", "container": "qz-hub-db",
  "state": "starting"}], "progress_pct": 40, "user_stopped": false,
  "docker_access": {"state": "available", "detail": null}}},
 "get_stack_change_state_command": {"value": {"stack_change_pending": false, "start_in_progress": true}},
 "check_hub_status": {"value": false}, "get_hub_api_url_command": {"value": "http://127.0.0.1:5002"}}
JSON
  for doc in with without; do
    mkdir -p "$work/$doc-home"
    HOME=$work/$doc-home setsid "$harness" --module "$module" --data "$work/$doc-home/data" --assets "$work/$doc" \
      --commands "$work/commands.json" --admit qzapp://localhost/ -- \
      "eval:await new Promise((r) => setTimeout(r, $(((seconds + 20) * 1000)))); return 0;" >/dev/null 2>&1 &
    pid=$!
    pids+=($pid)
    sleep 10
    measure "start page, $doc script" "$pid" "$seconds"
    kill -9 -- "-$pid" 2>/dev/null || true
  done
else
  echo "unknown mode $mode" >&2
  exit 2
fi
