#!/usr/bin/env bash
# A Docker engine with the Compose plugin (run as root).
#
#   docker-engine.sh install         Debian's docker.io unless a `docker` with
#                                    Compose >= 2.33 is there already, and
#                                    the Compose v2 plugin (>= 2.33) from
#                                    Debian's unstable suite when the client
#                                    lacks it, copied system-wide.
#   docker-engine.sh install --test  also what the tests need: dockerd itself,
#                                    Debian's docker-registry and `ip`.
#   docker-engine.sh ensure          makes an engine answer for the user:
#                                    leaves one that answers alone, else
#                                    starts the installed one (through systemd
#                                    where it runs, else dockerd in the
#                                    background) and waits until it answers
#   docker-engine.sh start           the tests' engine of this clone, beside
#                                    any engine of the machine's and any other
#                                    clone's: a dockerd and a local image
#                                    registry (its mirror) in a network and
#                                    mount namespace of their own, with a
#                                    data root (emptied first), exec root,
#                                    pid file, configuration and socket of
#                                    their own; waits until both answer.
#                                    Refuses at once while another run uses
#                                    this clone's engine.
#   docker-engine.sh stop            ends what start began and removes its
#                                    data root, nothing else
#   docker-engine.sh host            prints the tests' engine's address
#   docker-engine.sh exec CMD…       runs CMD in the tests' engine's network
#                                    namespace (where its published ports
#                                    and the registry answer), with
#                                    QZ_TEST_DOCKER_HOST set to that address
#                                    and QZ_TEST_DOCKER_DATA_ROOT to its data
#                                    root
#   docker-engine.sh lock-file       prints this clone's engine lock (below)
#   docker-engine.sh claim           takes that lock for the calling run (on
#                                    its QZ_TEST_ENGINE_LOCK_FD) before the
#                                    run does anything else, or refuses at
#                                    once, as start does, while another run
#                                    uses this clone's engine
#
# One engine per clone, so that two clones' test runs (CI beside a
# developer) never meet: its name is drawn from the clone's folder, and so
# are its state folder (/run/qz-test-dockerd/NAME), its data root
# (QZ_TEST_DOCKER_ROOT/NAME, /var/lib/qz-test-dockerd/NAME by default) and
# its containers' cgroups. An engine is in use while its lock
# (/run/qz-test-dockerd/NAME.lock) is held: by the run that started it when
# the run holds it (scripts/run-tests.sh opens the lock-file and names the
# descriptor in QZ_TEST_ENGINE_LOCK_FD: the engine then counts as in use for
# as long as the run or a process of it lives), else by the engine itself
# until `stop`. None of the engine's daemons holds a run's lock, so a run
# killed half-way leaves an engine whose lock is free: the next start, of
# any clone, ends it and removes its data root. A start never ends an engine
# whose lock is held, and neither does a stop, but the one of an engine
# started by hand.
#
# The tests never touch the machine's own engine (a user's, with the user's
# containers and images under the very names the tests build stand-ins
# for): scripts/test-images.sh, scripts/stack-images.sh and the real-engine
# tests reach the tests' engine through QZ_TEST_DOCKER_HOST only, never the
# default socket, and do nothing without it. The tests' engine keeps its
# containers, volumes and images under a data root of its own
# (under QZ_TEST_DOCKER_ROOT): the tests take the stack's fixed names
# (qz-hub-db, qz_hub_pgdata…) and must not meet what a run killed half-way
# left behind.
# Every start begins from an empty engine; the image scripts build what the
# tests need afresh anyway.
#
# No outside registry can be reached in the tests, and a first start of the
# stack pulls every image: the local registry on QZ_TEST_REGISTRY
# (127.0.0.1:5100 of the tests' namespace) is the engine's mirror for Docker
# Hub names and also holds the Hub image under its own name.
# scripts/stack-images.sh fills it.
#
# The package mirror is the one this machine's apt already uses. No function
# here is named after a command it calls.
set -euo pipefail

plugin_dir=/usr/local/lib/docker/cli-plugins
state_base=/run/qz-test-dockerd
data_base=${QZ_TEST_DOCKER_ROOT:-/var/lib/qz-test-dockerd}
clone=$(cd "$(dirname "$0")/.." && pwd -P)
docker=/usr/bin/docker
min_compose=2.33
registry=${QZ_TEST_REGISTRY:-127.0.0.1:5100}

source "$(dirname "$0")/apt-mirror.sh"

# Whether `$1 compose` is at least min_compose.
compose_ok_with() {
  local v
  v=$("$1" compose version --short 2>/dev/null) || return 1
  v=${v#v}
  [[ "$(printf '%s\n%s\n' "$min_compose" "${v%%-*}" | sort -V | head -n1)" == "$min_compose" ]]
}
compose_ok() { compose_ok_with "$docker"; }

# Debian 12 has no Compose v2 package of its own: the unstable suite's is a
# static program, unpacked without installing the package.
install_compose_plugin() {
  local tmp
  tmp=$(mktemp -d)
  mkdir -p "$tmp/lists/partial"
  echo "deb $(apt_mirror) unstable main" >"$tmp/unstable.list"
  local opts=(-o "Dir::Etc::sourcelist=$tmp/unstable.list" -o Dir::Etc::sourceparts=- -o "Dir::State::Lists=$tmp/lists")
  apt-get "${opts[@]}" update -qq
  (cd "$tmp" && apt-get "${opts[@]}" download -qq docker-compose 2>/dev/null)
  dpkg-deb -x "$tmp"/docker-compose_*.deb "$tmp/x"
  mkdir -p "$plugin_dir"
  command install -m 0755 "$tmp/x/usr/libexec/docker/cli-plugins/docker-compose" "$plugin_dir/docker-compose"
  rm -rf "$tmp"
}

install_engine() {
  local for_tests=0
  [[ "${1:-}" == "--test" ]] && for_tests=1
  export DEBIAN_FRONTEND=noninteractive
  if [[ $for_tests -eq 0 ]] && command -v docker >/dev/null && compose_ok_with docker; then
    echo "docker-engine: docker $(docker compose version --short 2>/dev/null) with Compose is installed"
    return 0
  fi
  # The tests run this machine's own dockerd; for the user, an engine that
  # answers already (a remote one, say) needs none here.
  if ! command -v dockerd >/dev/null && { [[ $for_tests -eq 1 ]] || ! engine_answers; }; then
    apt-get install -y -qq --no-install-recommends docker.io iptables >/dev/null
  fi
  if [[ $for_tests -eq 1 ]] && ! command -v docker-registry >/dev/null; then
    apt-get install -y -qq --no-install-recommends docker-registry >/dev/null
  fi
  # `ip` brings the tests' namespace's loopback up.
  if [[ $for_tests -eq 1 ]] && ! command -v ip >/dev/null; then
    apt-get install -y -qq --no-install-recommends iproute2 >/dev/null
  fi
  local client=$docker
  [[ -x "$client" ]] || client=$(command -v docker)
  compose_ok_with "$client" && return 0
  install_compose_plugin
  compose_ok_with "$client" || { echo "docker-engine: compose plugin older than $min_compose" >&2; return 1; }
}

# Whether an engine answers the client $1 (default: the `docker` on PATH).
engine_answers() { "${1:-docker}" info >/dev/null 2>&1; }

# Waits up to 60 s for an engine to answer the client $1; on failure says
# so, with the end of the engine's log $2.
wait_for_engine() {
  local i
  for i in $(seq 1 60); do
    engine_answers "$1" && return 0
    sleep 1
  done
  echo "docker-engine: dockerd did not answer within 60 s" >&2
  tail -n 20 "$2" >&2 || true
  return 1
}

ensure_engine() {
  if engine_answers; then
    echo "docker-engine: a Docker engine answers"
    return 0
  fi
  command -v dockerd >/dev/null || { echo "docker-engine: no Docker engine is installed; run scripts/install-deps.sh" >&2; return 1; }
  if [[ -d /run/systemd/system ]] && systemctl start docker >/dev/null 2>&1 &&
    wait_for_engine docker /dev/null 2>/dev/null; then
    echo "docker-engine: started docker.service"
    return 0
  fi
  mkdir -p "$state_base"
  # Its own session, so that it outlives the shell that started it.
  setsid dockerd </dev/null >"$state_base/user-dockerd.log" 2>&1 &
  wait_for_engine docker "$state_base/user-dockerd.log" || return 1
  echo "docker-engine: started dockerd (log: $state_base/user-dockerd.log)"
}

# The tests' engine lives in a network and mount namespace of its own, held
# open by one idle process (the holder): its bridge, addresses, firewall
# rules and published ports are that namespace's, its mounts never reach the
# machine's table, and the machine's containerd socket is hidden there, so
# it starts a containerd of its own. Only its socket, data root and state
# folder are shared with the machine, all under names of their own. The
# registry's address, the bridge's and the address pool are the same in
# every clone's engine: each namespace has its own.
# Whatever runs in that namespace was started by `start`; `stop` ends just
# that, and the containers, which it finds under their own cgroup parent.

# Points the names below at the engine called $1 (a clone's, see above).
select_engine() {
  engine_name=$1
  state_dir=$state_base/$engine_name
  lock_file=$state_base/$engine_name.lock
  holder_file=$state_dir/holder.pid
  netns_file=$state_dir/netns
  dockerd_file=$state_dir/dockerd.pid
  registry_file=$state_dir/registry.pid
  socket=$state_dir/docker.sock
  test_host=unix://$socket
  # Where its start put its data root (QZ_TEST_DOCKER_ROOT may have changed
  # since), else where this one would.
  test_root=$data_base/$engine_name
  if [[ -f "$state_dir/root" && "$(cat "$state_dir/root")" == */"$engine_name" ]]; then
    test_root=$(cat "$state_dir/root")
  fi
  cgroup_parent=qz-test-docker-$engine_name
}
# An engine's name: 12 hex digits.
engine_name_of() { printf '%s' "$1" | sha256sum | cut -c1-12; }
own_engine=$(engine_name_of "$clone")
select_engine "$own_engine"

# The holder's pid, when it still is the holder start made (the same
# network namespace as recorded); else fails.
live_holder() {
  local pid ns
  [[ -f "$holder_file" && -f "$netns_file" ]] || return 1
  pid=$(cat "$holder_file")
  ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || return 1
  [[ "$ns" == "$(cat "$netns_file")" ]] || return 1
  echo "$pid"
}

# Runs `$@` in the tests' network namespace (and with -m, its mount
# namespace), QZ_TEST_DOCKER_HOST naming the tests' engine and
# QZ_TEST_DOCKER_DATA_ROOT its data root.
in_namespace() {
  local mount=()
  [[ "$1" == "-m" ]] && { mount=(-m); shift; }
  local pid
  pid=$(live_holder) || { echo "docker-engine: the tests' engine is not running (docker-engine.sh start)" >&2; return 1; }
  nsenter -t "$pid" -n "${mount[@]}" --wd="$PWD" -- \
    env QZ_TEST_DOCKER_HOST="$test_host" QZ_TEST_DOCKER_DATA_ROOT="$test_root" "$@"
}

# The pids of the processes in the recorded namespace, the holder last.
namespace_pids() {
  local ns dir holder
  [[ -f "$netns_file" ]] || return 0
  ns=$(cat "$netns_file")
  holder=$(cat "$holder_file" 2>/dev/null || true)
  for dir in /proc/[0-9]*; do
    [[ "${dir#/proc/}" == "$holder" || "${dir#/proc/}" == "$$" ]] && continue
    [[ "$(readlink "$dir/ns/net" 2>/dev/null)" == "$ns" ]] && echo "${dir#/proc/}"
  done
  [[ -z "$holder" ]] || [[ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" != "$ns" ]] || echo "$holder"
}

# The engine's daemons wherever they run (a holder gone, its namespace's
# processes can no longer be told from another's): the programs start runs
# and their children, each naming this engine's state folder in its
# arguments.
daemon_pids() {
  local dir
  for dir in /proc/[0-9]*; do
    case "$(cat "$dir/comm" 2>/dev/null)" in
      dockerd | containerd | containerd-shim* | docker-registry) ;;
      *) continue ;;
    esac
    tr '\0' ' ' <"$dir/cmdline" 2>/dev/null | grep -qF -- "$state_dir/" && echo "${dir#/proc/}"
  done
}

# The processes of the tests' containers: their cgroups sit under
# cgroup_parent, in every hierarchy.
container_pids() {
  cat /sys/fs/cgroup/"$cgroup_parent"/*/cgroup.procs /sys/fs/cgroup/*/"$cgroup_parent"/*/cgroup.procs 2>/dev/null || true
}

# Whether process $1 runs (a zombie no longer does).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ "${stat%% *}" != Z ]]
}

# Sends signal $1 to the pids $3… and waits up to $2 s for them to end.
end_pids() {
  local signal=$1 limit=$2 pid left
  shift 2
  [[ $# -gt 0 ]] || return 0
  kill "-$signal" "$@" 2>/dev/null || true
  for _ in $(seq 1 "$limit"); do
    left=0
    for pid in "$@"; do alive "$pid" && left=1; done
    [[ $left -eq 1 ]] || return 0
    sleep 1
  done
}

# Runs `$@` in the background holding none of the files this script and its
# caller have open but the standard three and the descriptor $1 (when not
# empty): an engine's daemons never hold a run's lock, nor any lock of the
# caller's.
in_background() {
  local keep=$1
  shift
  (
    for fd in /proc/"$BASHPID"/fd/*; do
      fd=${fd##*/}
      [[ $fd -gt 2 && "$fd" != "$keep" ]] && eval "exec $fd>&-"
    done
    exec "$@"
  ) &
}

# The parent of process $1 (empty once gone).
parent_of() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  stat=${stat#* }
  echo "${stat%% *}"
}

# Whether process $1 is this script or one of its subshells, or, when a run
# called it with its descriptor of the lock (open, the lock not held), one of
# the processes it was started by.
ours() {
  local pid=$1
  while [[ -n "$pid" && "$pid" -gt 1 ]]; do
    [[ "$pid" == "$$" ]] && return 0
    pid=$(parent_of "$pid")
  done
  [[ $run_holds_lock -eq 1 ]] || return 1
  pid=$$
  while [[ -n "$pid" && "$pid" -gt 1 ]]; do
    [[ "$pid" == "$1" ]] && return 0
    pid=$(parent_of "$pid")
  done
  return 1
}

# The processes that have the engine's lock file open, but ours (at most
# three, each with its command): for a message.
lock_users() {
  local fd pid
  for fd in /proc/[0-9]*/fd/*; do
    [[ "$fd" -ef "$lock_file" ]] || continue
    pid=${fd#/proc/}
    pid=${pid%%/*}
    ours "$pid" && continue
    echo "pid $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-60 | sed 's/ *$//'))"
  done 2>/dev/null | sort -u | head -n 3 | paste -sd ',' - | sed 's/,/, /g'
}

# Whether process $1 has the engine's lock file open.
has_lock_open() {
  local fd
  for fd in /proc/"$1"/fd/*; do [[ "$fd" -ef "$lock_file" ]] && return 0; done
  return 1
}

# Opens the engine's lock on lock_fd: the descriptor the calling run holds
# (QZ_TEST_ENGINE_LOCK_FD, open on this clone's lock file), else a new one.
open_lock() {
  (umask 077 && mkdir -p "$state_base" && : >>"$lock_file")
  run_holds_lock=0
  if [[ -n "${QZ_TEST_ENGINE_LOCK_FD:-}" ]]; then
    if [[ ! "$QZ_TEST_ENGINE_LOCK_FD" =~ ^[0-9]+$ || ! /proc/$$/fd/$QZ_TEST_ENGINE_LOCK_FD -ef "$lock_file" ]]; then
      echo "docker-engine: QZ_TEST_ENGINE_LOCK_FD ($QZ_TEST_ENGINE_LOCK_FD) is not open on $lock_file" >&2
      return 1
    fi
    lock_fd=$QZ_TEST_ENGINE_LOCK_FD
    run_holds_lock=1
  else
    exec {lock_fd}>>"$lock_file"
  fi
}

# Removes the selected engine's lock file, whose lock and turn the caller
# holds, unless a process not of this script has it open (a run that will
# take it, which must find the file it opened): a file per clone folder
# ever used would otherwise pile up.
drop_lock_file() {
  [[ -z "$(lock_users)" ]] || return 0
  rm -f "$lock_file"
}

# Starts and stops take turns (each stop, and each start until it holds its
# own engine's lock and has swept the dead ones): a sweep never meets an
# engine half-made, and no start takes an engine a stop is still ending.
take_turn() {
  (umask 077 && mkdir -p "$state_base" && : >>"$state_base/turn.lock")
  exec {turn_fd}>>"$state_base/turn.lock"
  flock -w 900 "$turn_fd" || { echo "docker-engine: another start or stop did not end within 15 min" >&2; return 1; }
}
end_turn() { exec {turn_fd}>&-; }

# Ends the selected engine's processes and containers and removes its data
# root and state; its lock is the caller's, or its holder was its only user.
clear_engine() {
  local pid
  pid=$(cat "$dockerd_file" 2>/dev/null || true)
  if [[ -n "$pid" ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--exec-root=$state_dir/exec"; then
    end_pids TERM 60 "$pid"
  fi
  if live_holder >/dev/null; then
    # shellcheck disable=SC2046
    end_pids TERM 10 $(namespace_pids)
    # shellcheck disable=SC2046
    end_pids KILL 5 $(namespace_pids)
  fi
  # shellcheck disable=SC2046
  end_pids KILL 5 $(daemon_pids)
  # shellcheck disable=SC2046
  end_pids KILL 5 $(container_pids)
  rmdir /sys/fs/cgroup/"$cgroup_parent"/* /sys/fs/cgroup/*/"$cgroup_parent"/* /sys/fs/cgroup/"$cgroup_parent" \
    /sys/fs/cgroup/*/"$cgroup_parent" 2>/dev/null || true
  local root mount
  for root in "$test_root" "$data_base/$engine_name"; do
    # Mounts an earlier version left in the machine's table, when the
    # engine still ran in the machine's namespace.
    for mount in $(findmnt -rn -o TARGET | grep -E "^$root(/|\$)" | sort -r || true); do umount -l "$mount" || true; done
    rm -rf --one-file-system "$root"
  done
  rm -rf "$state_dir"
}

# Ends every engine of a run that is gone (its lock free: a run killed
# half-way, a clone removed, a reboot that left data roots behind); the
# engines in use, this script's own among them, stay as they are.
sweep_dead_engines() {
  local names=() name path fd
  for path in "$state_base"/*.lock "$data_base"/*; do
    name=${path##*/}
    name=${name%.lock}
    [[ "$name" =~ ^[0-9a-f]{12}$ && "$name" != "$own_engine" ]] && names+=("$name")
  done
  for name in $(printf '%s\n' "${names[@]}" | sort -u); do
    (
      select_engine "$name"
      (umask 077 && : >>"$lock_file")
      exec {fd}>>"$lock_file"
      flock -n "$fd" || exit 0
      [[ /proc/$BASHPID/fd/$fd -ef "$lock_file" ]] || exit 0
      if [[ -d "$state_dir" || -e "$test_root" || -e "$data_base/$name" ]]; then
        echo "docker-engine: ending the engine a gone run left ($state_dir)"
        clear_engine
      fi
      drop_lock_file
    ) || echo "docker-engine: could not end all of the engine $name a gone run left" >&2
  done
}

registry_answers() { in_namespace curl -fsS -o /dev/null "http://$registry/v2/" 2>/dev/null; }

# The local registry, in the tests' namespace: its address is that
# namespace's loopback, where the tests' engine looks for its mirror, and
# nothing else on the machine can answer there.
start_registry() {
  rm -rf "$state_dir/registry"
  mkdir -p "$state_dir/registry"
  printf 'version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s\nhttp:\n  addr: %s\n' \
    "$state_dir/registry" "$registry" >"$state_dir/registry.yml"
  in_background "" nsenter -t "$(live_holder)" -n -- docker-registry serve "$state_dir/registry.yml" \
    >"$state_dir/registry.log" 2>&1
  echo $! >"$registry_file"
  for _ in $(seq 1 50); do
    registry_answers && return 0
    sleep 0.2
  done
  echo "docker-engine: the local registry did not answer on $registry" >&2
  tail -n 20 "$state_dir/registry.log" >&2 || true
  return 1
}

# The holder keeps the engine's lock when no run holds it (an engine
# started by hand is in use until `stop`).
start_namespace() {
  local keep=""
  [[ $run_holds_lock -eq 1 ]] || keep=$lock_fd
  rm -f "$state_dir/holder.ready"
  # The holder brings the loopback up, hides a containerd socket of the
  # machine's (only in its own mount namespace), says so and idles.
  in_background "$keep" setsid unshare --net --mount --propagation private -- sh -c '
    ip link set lo up || exit 1
    if [ -d /run/containerd ]; then mount -t tmpfs -o mode=0711 qz-test-containerd /run/containerd || exit 1; fi
    : >"$1"
    exec sleep infinity' holder "$state_dir/holder.ready" </dev/null >"$state_dir/holder.log" 2>&1
  local pid=$!
  echo "$pid" >"$holder_file"
  for _ in $(seq 1 50); do
    if [[ -f "$state_dir/holder.ready" ]]; then
      readlink "/proc/$pid/ns/net" >"$netns_file"
      [[ "$(cat "$netns_file")" != "$(readlink /proc/$$/ns/net)" ]] && return 0
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "docker-engine: could not make a network namespace for the tests' engine" >&2
  cat "$state_dir/holder.log" >&2 || true
  return 1
}

# What start says when another run uses this clone's engine.
in_use() {
  echo "docker-engine: the tests' engine of $clone is in use by another run (its lock $lock_file is held${1:+ by $1})." \
    "It is left running: wait for that run to end, or, for an engine started by hand, end it with" \
    "\`bash scripts/docker-engine.sh stop\`." >&2
}

# Takes the lock on the calling run's descriptor, which holds it from then on
# (the start that follows finds it already the run's): a second run of this
# clone is refused before it builds into the folder the first one uses.
claim_engine() {
  [[ -n "${QZ_TEST_ENGINE_LOCK_FD:-}" ]] || { echo "docker-engine: claim needs QZ_TEST_ENGINE_LOCK_FD" >&2; return 2; }
  open_lock
  if ! flock -n "$lock_fd"; then
    in_use "$(lock_users)"
    return 1
  fi
}

start_engine() {
  command -v dockerd >/dev/null || { echo "docker-engine: dockerd is not installed; run scripts/install-deps.sh --test" >&2; return 1; }
  take_turn
  open_lock
  if ! flock -n "$lock_fd"; then
    in_use "$(lock_users)"
    return 1
  fi
  if [[ ! /proc/$$/fd/$lock_fd -ef "$lock_file" ]]; then
    # A stop or sweep removed the file after the calling run had opened it.
    echo "docker-engine: $lock_file was removed after this run opened it; run again" >&2
    return 1
  fi
  # The lock is this start's: what an earlier run of this clone left (a run
  # killed half-way) ends first, and so does every gone run's engine.
  clear_engine
  sweep_dead_engines
  end_turn
  mkdir -p "$state_dir"
  # Until the engine answers, a failure ends what this start began.
  trap 'clear_engine' EXIT
  start_namespace
  start_registry
  test_root=$data_base/$engine_name
  mkdir -p "$test_root"
  echo "$test_root" >"$state_dir/root"
  # A configuration of its own: the machine's daemon.json (its hosts, its
  # data root) is the machine engine's.
  echo '{}' >"$state_dir/daemon.json"
  in_background "" nsenter -t "$(live_holder)" -n -m -- dockerd --config-file="$state_dir/daemon.json" \
    --host="$test_host" --data-root="$test_root" --exec-root="$state_dir/exec" --pidfile="$state_dir/docker.pid" \
    --cgroup-parent="/$cgroup_parent" --bip=10.231.0.1/24 --default-address-pool=base=10.232.0.0/16,size=24 \
    --registry-mirror="http://$registry" >"$state_dir/dockerd.log" 2>&1
  echo $! >"$dockerd_file"
  DOCKER_HOST=$test_host wait_for_engine "$docker" "$state_dir/dockerd.log"
  trap - EXIT
  echo "docker-engine: dockerd $(DOCKER_HOST=$test_host "$docker" version --format '{{.Server.Version}}') at $test_host," \
    "compose $(DOCKER_HOST=$test_host "$docker" compose version --short)"
}

# Ends what start began, and nothing else: the engine (which stops its
# containers), the registry, then whatever still runs in the namespace or in
# the containers' cgroups. An engine another run holds is that run's to end:
# a stop from elsewhere leaves it; one started by hand, a stop by hand ends.
stop_engine() {
  [[ -e "$lock_file" || -d "$state_dir" ]] || return 0
  take_turn
  open_lock
  if ! flock -n "$lock_fd"; then
    local holder
    if [[ $run_holds_lock -eq 1 ]] || ! holder=$(live_holder) || ! has_lock_open "$holder"; then
      local users
      users=$(lock_users)
      echo "docker-engine: the tests' engine of $clone belongs to a run still going (its lock $lock_file is" \
        "held${users:+ by $users}): left running, that run ends it" >&2
      return 1
    fi
    # Started by hand: its holder holds the lock, and lets go of it as it ends.
    clear_engine
    flock -w 30 "$lock_fd" || { echo "docker-engine: $lock_file is still held after the engine ended" >&2; return 1; }
  fi
  clear_engine
  [[ ! /proc/$$/fd/$lock_fd -ef "$lock_file" ]] || drop_lock_file
}

case "${1:-}" in
  install) install_engine "${2:-}" ;;
  ensure) ensure_engine ;;
  start) start_engine ;;
  stop) stop_engine ;;
  claim) claim_engine ;;
  host) echo "$test_host" ;;
  exec) shift; in_namespace "$@" ;;
  lock-file) (umask 077 && mkdir -p "$state_base" && : >>"$lock_file") && echo "$lock_file" ;;
  *) echo "usage: $0 install [--test]|ensure|start|stop|claim|host|exec COMMAND…|lock-file" >&2; exit 2 ;;
esac
