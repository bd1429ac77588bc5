#!/usr/bin/env bash
# The window's memory, processor time and start-up, by hand on a display (run
# it under xvfb-run and dbus-run-session, see bench/README.md).
#
#   bench/window_cpu.sh desktop HUB BARE DIR [SECONDS] [ROUNDS]
#     HUB is quorvel-hub, BARE qz_bench_bare_webview, DIR the start page's
#     folder as the program embeds it (its font included). Each program runs
#     with its own HOME and a `docker` stand-in that answers nothing, beside
#     a tray host on the session bus (the tests' qz_tray_host: QZ_TRAY_HOST
#     names a built one, else it is compiled from tests/support), without
#     which closing HUB's window quits it. ROUNDS (3) rounds of:
#     - memory: HUB showing its start page (no Hub answering), then BARE
#       showing DIR/index.html, one after the other; for each, exec -> window
#       mapped (and exec -> "Desktop setup completed" for HUB), then 10 s
#       after the window was mapped the proportional set size of the whole
#       process tree (Pss of /proc/PID/smaps_rollup: the program, WebKit's
#       network and web processes);
#     - processor time: a loopback server answers the Hub API on
#       127.0.0.1:5002, so HUB hands its window to the Hub's page there; BARE
#       shows the same address. Both run side by side, both windows hidden
#       (HUB's closed, which hides it; BARE's minimised), 10 s to settle, then
#       the nanoseconds on a processor of every thread of each tree over
#       SECONDS (120), from /proc/PID/task/TID/schedstat.
#     The update listener HUB starts counts as one of its processes, in its
#     tree or not; it is ended with the round. A round in which HUB has
#     ended before its figures were taken fails: what is left to measure is
#     the listener alone. The script exits 1 when a round failed.
#
#   bench/window_cpu.sh views HARNESS MODULE BARE DIR [SECONDS]
#     The start page's views in the real window (HARNESS, the tests'
#     qz_shell_harness with the shell MODULE, answering the page's commands
#     from a script) against BARE showing the same content: the view's
#     document as drawn (its script taken out, so nothing but the styles
#     runs), and the same page with its script, its commands answered inside
#     the page (the page's own timers and calls, without the window shell).
#     Per view, one program at a time, 10 s to settle, then the processor
#     time of every thread of the tree over SECONDS (30): the share of one
#     core and the ratios to the bare views.
#
#   bench/window_cpu.sh engine-calls HUB [SECONDS]
#     What each settled view of HUB (quorvel-hub, its window shown) asks the
#     Docker engine, beside its processor time. With a real engine (run it
#     under `scripts/docker-engine.sh exec`, which names the tests' engine in
#     QZ_TEST_DOCKER_HOST and runs it in that engine's network namespace,
#     where the Hub's published port answers), the views are: the stopped
#     view over a stopped stack (the user stopped it), the Docker view (the
#     engine's address answers nothing: a spinner turns) and the Hub's page
#     (a container named qz-hub publishes the API port and answers it).
#     Without one, the stand-in `docker` that answers nothing gives the Docker
#     view, alone and with a loopback server answering the Hub's port (which
#     the window does not take for the Hub's while the engine cannot say). Per view, 10 s after the
#     desktop setup completed, over SECONDS (60): the `docker` processes by
#     kind, the engine's requests by kind (through bench/engine_proxy.py on
#     the way to the engine), each per minute; the share of a core of HUB's
#     tree, the processor time of the `docker` processes it reaped and, with
#     the real engine, of dockerd. The stack's containers are made from the
#     images of scripts/test-images.sh and removed at the end.
#
set -euo pipefail

# In a network namespace of its own: the update listener binds port 17400 on
# every address, and anything else on this machine that talks to that port
# (or to 5002) would wake the programs being measured, or be answered by them.
# Under scripts/docker-engine.sh exec the engine's namespace is that one.
if [[ -z ${QZ_BENCH_OWN_NET:-} && -z ${QZ_TEST_DOCKER_HOST:-} ]] && unshare -n true 2>/dev/null; then
  exec unshare -n env QZ_BENCH_OWN_NET=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

hz=$(getconf CLK_TCK)
here=$(cd "$(dirname "$0")/.." && pwd)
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
# The process exists and has not ended (an ended child of ours stays a
# zombie until it is reaped, and a zombie still answers kill -0).
alive() {
  local state
  state=$(awk '{sub(/.*\) /, ""); print $1}' /proc/"$1"/stat 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}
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

# Proportional set size of the tree, in MB, and each process's share.
pss_of() {
  local total=0 parts="" p kb
  for p in "$@"; do
    kb=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || true)
    [[ -n $kb ]] || continue
    total=$((total + kb))
    parts+=" $(cat /proc/"$p"/comm)=$((kb / 1024))M"
  done
  awk -v t="$total" -v p="$parts" 'BEGIN { printf "%.1f MB (%s)", t / 1024, substr(p, 2) }'
}

ratio() {  # LABEL HUB BARE GOAL
  awk -v l="$1" -v h="$2" -v b="$3" -v g="$4" 'BEGIN { r = b > 0 ? h / b : 0; printf "%s: ratio %.3f (goal <= %s)\n", l, r, g }'
}
# Nanoseconds on a processor of every thread of the given processes, one
# "TID NS" line each.
cpu_snapshot() {
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      [[ -r $t/schedstat ]] && echo "${t##*/} $(cut -d' ' -f1 "$t"/schedstat 2>/dev/null || echo 0)"
    done
  done
  return 0
}
# The nanoseconds spent between two snapshots by the threads alive at the
# second: a thread that ended in between would take its whole past out of the
# sum (WebKit ends processes and threads of its own), one that started
# counts from zero.
cpu_ns_between() {  # BEFORE AFTER
  awk 'NR == FNR { before[$1] = $2; next } { sum += $2 - ($1 in before ? before[$1] : 0) } END { printf "%.0f\n", sum }' "$1" "$2"
}

mode=${1:?mode}
shift
if [[ $mode == desktop ]]; then
  hub=$1 bare=$2 dir=$3 seconds=${4:-120} rounds=${5:-3}
  hub_exe=$(realpath "$hub")
  failed_rounds=0
  # A panel's tray host: without one, closing the Hub's window quits it.
  if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
    echo "no session bus: run this under dbus-run-session (see bench/README.md)" >&2
    exit 2
  fi
  tray_host=${QZ_TRAY_HOST:-}
  if [[ -z $tray_host ]]; then
    tray_host=$work/qz_tray_host
    # shellcheck disable=SC2046
    g++ -std=c++20 -O2 "$here/tests/support/tray_host.cc" $(pkg-config --cflags --libs gio-2.0) -o "$tray_host"
  fi
  "$tray_host" &
  pids+=($!)
  tray_answered=
  for _ in $(seq 600); do
    if [[ $(gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered \
      2>/dev/null) == "(<true>,)" ]]; then
      tray_answered=1
      break
    fi
    alive "${pids[-1]}" || break
    sleep 0.1
  done
  if [[ -z $tray_answered ]]; then
    echo "the tray host $tray_host never answered on the session bus" >&2
    exit 2
  fi
  mkdir -p "$work/bin" "$work/www/api/health"
  printf '#!/bin/sh\necho "Cannot connect to the Docker daemon" >&2\nexit 1\n' >"$work/bin/docker"
  chmod +x "$work/bin/docker"
  # The Hub: its health address answers 200 and its page is a small document.
  echo '{"status":"ok"}' >"$work/www/api/health/live"
  printf '<!doctype html><html><head><meta charset="utf-8"><title>Hub</title></head><body><h1>Hub</h1><p>%s</p></body></html>\n' \
    "The Hub's web interface." >"$work/www/index.html"

  # Starts a program with a fresh HOME of its own; echoes its process id.
  launch() {  # NAME PROGRAM ARGS...
    local home=$work/$1-$round
    shift
    mkdir -p "$home/run" && chmod 700 "$home/run"
    HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
      XDG_RUNTIME_DIR=$home/run PATH=$work/bin:$PATH setsid "$@" >/dev/null 2>&1 &
    echo $!
  }
  setup_done() {  # HOME
    grep -rqs "Desktop setup completed" "$1"
  }
  # The update listeners this round's HUB started (detached, outside its tree).
  listeners() {
    local p
    for p in $(pgrep -f -- "--update-listener" || true); do
      [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$hub_exe" ]] || continue
      tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "HOME=$work/.*" && echo "$p"
    done
    return 0
  }
  # quorvel-hub's processes: its tree and the update listener it started
  # (detached, it may have left the tree).
  hub_members() { tree "$1" | tr ' ' '\n' | cat - <(listeners) | sort -un; }
  end_round() {
    local p
    for p in "${round_pids[@]}" $(listeners); do kill -9 -- "-$p" 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done
    round_pids=()
  }
  trap 'end_round 2>/dev/null; for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

  for round in $(seq 1 "$rounds"); do
    round_pids=()
    echo "== round $round"
    # Start-up, one program at a time.
    start=$(now_ms)
    hub_pid=$(launch hub-up "$hub")
    round_pids+=("$hub_pid")
    wait_mapped "$hub_pid"
    mapped=$(($(now_ms) - start))
    until setup_done "$work/hub-up-$round"; do sleep 0.01; done
    echo "quorvel-hub: exec -> window mapped $mapped ms, exec -> setup done $(($(now_ms) - start)) ms"
    end_round
    start=$(now_ms)
    bare_pid=$(launch bare-up "$bare" "$dir")
    round_pids+=("$bare_pid")
    wait_mapped "$bare_pid"
    echo "bare view:   exec -> window mapped $(($(now_ms) - start)) ms"
    end_round

    # Memory with the start page shown, side by side, taken at one moment.
    hub_pid=$(launch hub-mem "$hub")
    bare_pid=$(launch bare-mem "$bare" "$dir")
    round_pids+=("$hub_pid" "$bare_pid")
    wait_mapped "$hub_pid"
    wait_mapped "$bare_pid"
    sleep 10
    hub_pss=$(pss_of $(hub_members "$hub_pid")) bare_pss=$(pss_of $(tree "$bare_pid"))
    echo "start page: quorvel-hub $hub_pss"
    echo "            bare view   $bare_pss"
    ratio "PSS, start page" "${hub_pss%% MB*}" "${bare_pss%% MB*}" 1.15
    end_round

    # Processor time, side by side, with the Hub answering.
    python3 -m http.server --bind 127.0.0.1 5002 --directory "$work/www" >/dev/null 2>&1 &
    server=$!
    round_pids+=("$server")
    until curl -sf http://127.0.0.1:5002/api/health/live >/dev/null; do sleep 0.05; done
    hub_pid=$(launch hub-cpu "$hub")
    # The bare view goes the same way: the start page, then the Hub's page.
    bare_pid=$(launch bare-cpu "$bare" "$dir" http://127.0.0.1:5002/ 500)
    round_pids+=("$hub_pid" "$bare_pid")
    wait_mapped "$hub_pid"
    wait_mapped "$bare_pid"
    until setup_done "$work/hub-cpu-$round"; do sleep 0.01; done
    sleep 5
    # quorvel-hub's window closed (which hides it); the bare one minimised,
    # so that GTK and WebKit know it is out of sight (a bare program has no
    # hide of its own). Asked again until both are out of sight.
    for _ in $(seq 50); do
      hub_shown=$(xdotool search --onlyvisible --pid "$hub_pid" 2>/dev/null || true)
      bare_shown=$(xdotool search --onlyvisible --pid "$bare_pid" 2>/dev/null || true)
      [[ -z $hub_shown && -z $bare_shown ]] && break
      [[ -n $hub_shown ]] && { wmctrl -c "Quorvel Hub" >/dev/null 2>&1 || true; }
      for w in $bare_shown; do xdotool windowminimize "$w" >/dev/null 2>&1 || true; done
      sleep 0.1
    done
    sleep 10
    for p in "$hub_pid" "$bare_pid"; do
      if xdotool search --onlyvisible --pid "$p" >/dev/null 2>&1; then
        echo "a window of $(cat /proc/"$p"/comm) is still shown: this round's processor time does not count"
      fi
    done
    if ! alive "$hub_pid"; then
      echo "FAILED: quorvel-hub ended when its window was closed: round $round measures nothing"
      failed_rounds=$((failed_rounds + 1))
      end_round
      continue
    fi
    cpu_snapshot $(hub_members "$hub_pid") >"$work/hub-0"
    cpu_snapshot $(tree "$bare_pid") >"$work/bare-0"
    sleep "$seconds"
    cpu_snapshot $(hub_members "$hub_pid") >"$work/hub-1"
    cpu_snapshot $(tree "$bare_pid") >"$work/bare-1"
    if ! alive "$hub_pid"; then
      echo "FAILED: quorvel-hub ended during the $seconds s: round $round's processor time does not count"
      failed_rounds=$((failed_rounds + 1))
      end_round
      continue
    fi
    h=$(cpu_ns_between "$work/hub-0" "$work/hub-1") b=$(cpu_ns_between "$work/bare-0" "$work/bare-1")
    echo "idle over $seconds s, hidden: quorvel-hub $h ns, bare view $b ns on a processor"
    ratio "processor time" "$h" "$b" 1.2
    hub_pss=$(pss_of $(hub_members "$hub_pid")) bare_pss=$(pss_of $(tree "$bare_pid"))
    echo "Hub page:   quorvel-hub $hub_pss"
    echo "            bare view   $bare_pss"
    ratio "PSS, Hub page" "${hub_pss%% MB*}" "${bare_pss%% MB*}" 1.15
    end_round
  done
  if ((failed_rounds > 0)); then
    echo "$failed_rounds of $rounds rounds failed"
    exit 1
  fi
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
elif [[ $mode == views ]]; then
  harness=$1 module=$2 bare=$3 dir=$4 seconds=${5:-30}
  # The bridge's names, from the shell's one definition of them.
  name_of() { sed -n "s/.*$1 = \"\\([^\"]*\\)\".*/\\1/p" "$here/src/shell/bridge_scripts.h"; }
  bridge=$(name_of BRIDGE_GLOBAL) os_global=$(name_of OS_GLOBAL)
  # Processor time of a tree over SECONDS, as a share of one core.
  cores_of() {  # PID
    cpu_snapshot $(tree "$1") >"$work/cpu-0"
    sleep "$seconds"
    cpu_snapshot $(tree "$1") >"$work/cpu-1"
    awk -v ns="$(cpu_ns_between "$work/cpu-0" "$work/cpu-1")" -v s="$seconds" 'BEGIN { printf "%.4f", ns / 1e9 / s }'
  }
  run_for() {  # NAME PROGRAM ARGS...: the tree's share of a core, once it has settled
    local home=$work/$1 pid
    shift
    mkdir -p "$home"
    HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
      setsid "$@" >"$home/out" 2>/dev/null &
    pid=$!
    pids+=("$pid")
    sleep 10
    cores_of "$pid"
    kill -9 -- "-$pid" 2>/dev/null || true
  }
  # view | what moves in it | heading | record
  views=(
    "docker|a spinner turns|Docker isn't running|{\"services\": [], \"docker_access\": {\"state\": \"daemon_unavailable\", \"detail\": null}}"
    "stopped|nothing|Quorvel Hub is stopped|{\"services\": [{\"label\": \"Database\", \"container\": \"qz-hub-db\", \"state\": \"stopped\"}], \"user_stopped\": true, \"user_stopped_at_ms\": 1789000000000, \"docker_access\": {\"state\": \"available\", \"detail\": null}}"
    "failed|nothing|Quorvel Hub couldn't start|{\"services\": [{\"label\": \"Database\", \"container\": \"qz-hub-db\", \"state\": \"failed\", \"detail\": \"Exited with code 1\"}], \"docker_access\": {\"state\": \"available\", \"detail\": null}}"
    "starting|a dot pulses|Starting Quorvel Hub|{\"services\": [{\"label\": \"Database\", \"container\": \"qz-hub-db\", \"state\": \"starting\"}], \"progress_pct\": 40, \"start_in_progress\": true, \"docker_access\": {\"state\": \"available\", \"detail\": null}}"
  )
  for entry in "${views[@]}"; do
    IFS='|' read -r view moves heading progress <<<"$entry"
    cat >"$work/$view.json" <<JSON
{"get_startup_progress_command": {"value": $progress},
 "get_stack_change_state_command": {"value": {"stack_change_pending": false, "start_in_progress": false}},
 "check_hub_status": {"value": false}, "get_hub_api_url_command": {"value": "http://127.0.0.1:5002"}}
JSON
    # The real window; its first step hands over the view's document as drawn.
    snapshot="for (let i = 0; i < 400 && document.getElementById('title').textContent !== $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$heading"); i++)
      await new Promise((r) => setTimeout(r, 50));
      const copy = document.documentElement.cloneNode(true);
      copy.querySelectorAll('script').forEach((s) => s.remove());
      return '<!doctype html>' + copy.outerHTML;"
    window=$(run_for "$view-window" "$harness" --module "$module" --data "$work/$view-window/data" --assets "$dir" \
      --commands "$work/$view.json" --admit qzapp://localhost/ -- "eval:$snapshot" \
      "eval:await new Promise((r) => setTimeout(r, $(((seconds + 30) * 1000)))); return 0;")
    cp -r "$dir" "$work/$view-drawn" && cp -r "$dir" "$work/$view-page"
    python3 - "$work/$view-window/out" "$work/$view-drawn/index.html" "$work/$view.json" "$work/$view-page/index.html" \
      "$bridge" "$os_global" <<'PY'
import json, sys
out, drawn, answers, page, bridge, os_global = sys.argv[1:]
for line in open(out):
    step = json.loads(line) if line.startswith('{') else {}
    if step.get('step') == 0:
        open(drawn, 'w').write(step['value'])
table = {key: answer['value'] for key, answer in json.load(open(answers)).items()}
stand_in = ('<script>window.%s = { os_type: "linux" }; const answers = %s; window.%s = { invoke: (cmd) => '
            'cmd in answers ? Promise.resolve(JSON.parse(JSON.stringify(answers[cmd]))) : '
            'Promise.reject("Command " + cmd + " not found") };</script>') % (os_global, json.dumps(table), bridge)
text = open(page).read()
open(page, 'w').write(text.replace('<script src="./bootstrap.js">', stand_in + '<script src="./bootstrap.js">', 1))
PY
    drawn=$(run_for "$view-drawn-bare" "$bare" "$work/$view-drawn")
    page=$(run_for "$view-page-bare" "$bare" "$work/$view-page")
    echo "== $heading ($moves)"
    echo "  real window                          $window of a core"
    echo "  bare view, the document as drawn     $drawn of a core"
    echo "  bare view, the page and its script   $page of a core"
    ratio "  window / document as drawn" "$window" "$drawn" "$([[ $moves == nothing ]] && echo 1.2 || echo '-')"
    ratio "  window / page and its script" "$window" "$page" "-"
    [[ $moves == nothing ]] || echo "  goal for a view where something moves: <= 0.2 of a core"
  done
elif [[ $mode == engine-calls ]]; then
  hub=$1 seconds=${2:-60}
  client=/usr/bin/docker
  engine=${QZ_TEST_DOCKER_HOST:-}
  real=
  if [[ -n $engine ]] && DOCKER_HOST=$engine "$client" info >/dev/null 2>&1; then real=1; fi
  on_engine() { DOCKER_HOST=$engine "$client" "$@"; }
  stack=(qz-hub-db qz-hub-queue qz-hub traefik)
  remove_stack() { [[ -z $real ]] || on_engine rm -f "${stack[@]}" >/dev/null 2>&1 || true; }
  trap 'remove_stack; for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
  if [[ -n $real ]]; then
    for name in "${stack[@]}" qz-os-hub qz-os-hub-queue cloudflared; do
      if on_engine container inspect "$name" >/dev/null 2>&1; then
        echo "the engine already holds a container $name: this benchmark makes the stack's containers itself" >&2
        exit 2
      fi
    done
    on_engine image inspect alpine:3.20 >/dev/null 2>&1 || bash "$here/scripts/test-images.sh" >/dev/null
    dockerd_pid=$(cat "$(dirname "${engine#unix://}")/dockerd.pid" 2>/dev/null || true)
  fi
  # dockerd's clock ticks, 0 when it is not ours to read.
  dockerd_ticks() {
    [[ -n ${dockerd_pid:-} && -r /proc/$dockerd_pid/stat ]] || { echo 0; return; }
    awk '{sub(/.*\) /, ""); print $12 + $13}' /proc/"$dockerd_pid"/stat
  }
  # Ticks of the children the process has reaped (its `docker` processes).
  reaped_ticks() { awk '{sub(/.*\) /, ""); print $14 + $15}' /proc/"$1"/stat; }
  # Lines of the log from line FROM on, counted by their kind (the command,
  # with its object's verb), per minute.
  per_minute() {  # LOG FROM
    tail -n +"$(($2 + 1))" "$1" | awk -v s="$seconds" '
      { k = $1
        if (k ~ /^(image|container|context|network|volume)$/) k = k " " $2
        else if (k == "info" && NF > 1) k = "info --format"
        n[k]++; all++ }
      END { printf "%d in all:", all * 60 / s; for (k in n) printf " %s %g;", k, n[k] * 60 / s; printf "\n" }'
  }
  # The engine's requests as kinds: a container asked by name, the list of
  # images, the engine's info, ...
  request_kinds() {  # LOG FROM
    tail -n +"$(($2 + 1))" "$1" | awk -v s="$seconds" '
      { p = $3; sub(/^\//, "", p); split(p, part, "/")
        k = part[1]; if (part[1] == "containers" && part[2] != "json") k = "container by name"
        else if (part[1] == "images" && part[2] != "json") k = "image by name"
        else if (part[1] == "images") k = "image list"
        else if (part[1] == "containers") k = "container list"
        else if (part[1] ~ /^(networks|volumes|plugins)$/ && part[2] != "") k = part[1] " by name"
        n[k]++; all++ }
      END { printf "%d in all:", all * 60 / s; for (k in n) printf " %s %g;", k, n[k] * 60 / s; printf "\n" }'
  }

  # view | heading | what runs beside it
  if [[ -n $real ]]; then
    views=("stopped|Quorvel Hub is stopped (the user stopped it; the stack's containers exited)"
      "docker|Docker isn't running (a spinner turns; the engine's address answers nothing)"
      "hub|the Hub's page (qz-hub publishes 127.0.0.1:5002 and answers it)")
  else
    echo "no real engine answers (QZ_TEST_DOCKER_HOST): the stand-in docker, which answers nothing"
    views=("docker|Docker isn't running (a spinner turns; the stand-in answers nothing)"
      "hub|Docker isn't running while a loopback server answers the Hub's port (the engine cannot say whose it is, so the window stays on the start page)")
  fi
  for entry in "${views[@]}"; do
    IFS='|' read -r view heading <<<"$entry"
    home=$work/$view
    mkdir -p "$home/run" "$home/bin" "$home/.local/share/quorvel-hub" && chmod 700 "$home/run"
    # The user stopped the Hub: nothing starts it on its own while measured.
    printf 'Hub was intentionally stopped by the user.\n' >"$home/.local/share/quorvel-hub/.user-stopped"
    : >"$home/calls" && : >"$home/requests"
    address=unix://$home/nothing.sock
    if [[ -n $real ]]; then
      printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%q\nexec %q "$@"\n' "$home/calls" "$client" >"$home/bin/docker"
      if [[ $view != docker ]]; then
        python3 "$here/bench/engine_proxy.py" "$home/engine.sock" "${engine#unix://}" "$home/requests" 2>/dev/null &
        pids+=($!)
        disown
        for _ in $(seq 100); do [[ -S $home/engine.sock ]] && break; sleep 0.05; done
        address=unix://$home/engine.sock
      fi
      remove_stack
      if [[ $view == stopped ]]; then
        for name in "${stack[@]}"; do on_engine run --name "$name" alpine:3.20 true >/dev/null; done
      elif [[ $view == hub ]]; then
        on_engine run -d --name qz-hub -p 127.0.0.1:5002:80 alpine:3.20 sh -c \
          'mkdir -p /www/api/health && echo ok >/www/api/health/live && echo "<h1>Hub</h1>" >/www/index.html && exec httpd -f -vv -p 80 -h /www' >/dev/null
      fi
    else
      printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%q\necho "Cannot connect to the Docker daemon at %s. Is the docker daemon running?" >&2\nexit 1\n' \
        "$home/calls" "$address" >"$home/bin/docker"
      if [[ $view == hub ]]; then
        mkdir -p "$home/www/api/health"
        echo '{"status":"ok"}' >"$home/www/api/health/live"
        echo '<!doctype html><title>Hub</title><h1>Hub</h1>' >"$home/www/index.html"
        python3 -m http.server --bind 127.0.0.1 5002 --directory "$home/www" >"$home/www.log" 2>&1 &
        pids+=($!)
        disown
        until curl -sf http://127.0.0.1:5002/api/health/live >/dev/null; do sleep 0.05; done
      fi
    fi
    chmod +x "$home/bin/docker"
    HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
      XDG_RUNTIME_DIR=$home/run PATH=$home/bin:$PATH DOCKER_HOST=$address setsid "$hub" >/dev/null 2>&1 &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 1200); do grep -rqs "Desktop setup completed" "$home/.local/share" && break; sleep 0.05; done
    sleep 10
    calls_from=$(wc -l <"$home/calls") requests_from=$(wc -l <"$home/requests")
    cpu_snapshot $(tree "$pid") >"$work/cpu-0"
    reaped_0=$(reaped_ticks "$pid") dockerd_0=$(dockerd_ticks)
    sleep "$seconds"
    cpu_snapshot $(tree "$pid") >"$work/cpu-1"
    reaped_1=$(reaped_ticks "$pid") dockerd_1=$(dockerd_ticks)
    alive "$pid" || echo "FAILED: quorvel-hub ended during the $seconds s"
    echo "== $heading, $seconds s"
    echo "  docker processes per minute: $(per_minute "$home/calls" "$calls_from")"
    [[ -z $real || $view == docker ]] || echo "  engine requests per minute:  $(request_kinds "$home/requests" "$requests_from")"
    awk -v ns="$(cpu_ns_between "$work/cpu-0" "$work/cpu-1")" -v r=$((reaped_1 - reaped_0)) \
      -v d=$((dockerd_1 - dockerd_0)) -v hz="$hz" -v s="$seconds" -v real="$real" 'BEGIN {
        printf "  quorvel-hub %.4f of a core; its docker processes %.2f CPU-s per minute", ns / 1e9 / s, r / hz * 60 / s
        if (real) printf "; dockerd %.2f CPU-s per minute", d / hz * 60 / s
        printf "\n" }'
    if [[ $view == hub ]]; then
      # busybox httpd -vv logs "url:/" for each request of the page.
      if [[ -n $real ]]; then shown=$(on_engine logs qz-hub 2>&1 | grep -c 'url:/$' || true); else shown=$(grep -c '"GET / ' "$home/www.log" || true); fi
      echo "  the window asked the Hub for its page $shown time(s)"
    fi
    kill -9 -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for p in $(pgrep -f -- "--update-listener" || true); do
      if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "HOME=$home"; then kill -9 "$p" 2>/dev/null || true; fi
    done
  done
else
  echo "unknown mode $mode" >&2
  exit 2
fi
