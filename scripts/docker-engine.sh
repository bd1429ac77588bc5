#!/usr/bin/env bash
# A Docker engine with the Compose plugin (run as root).
#
#   docker-engine.sh install         Debian's docker.io unless a `docker` with
#                                    Compose >= 2.33 is there already, and
#                                    the Compose v2 plugin (>= 2.33) from
#                                    Debian's unstable suite when the client
#                                    lacks it, copied system-wide.
#   docker-engine.sh install --test  also what the tests need: dockerd itself
#                                    and Debian's docker-registry.
#   docker-engine.sh ensure          makes an engine answer for the user:
#                                    leaves one that answers alone, else
#                                    starts the installed one (through systemd
#                                    where it runs, else dockerd in the
#                                    background) and waits until it answers
#   docker-engine.sh start           the tests' engine: starts a local image
#                                    registry and dockerd (with that registry
#                                    as its mirror and a data root of its
#                                    own, emptied first) and waits until both
#                                    answer
#   docker-engine.sh stop            stops what start began
#
# The tests' engine keeps its containers, volumes and images under a data root
# of its own (QZ_TEST_DOCKER_ROOT), never the machine's engine's: the tests
# take the stack's fixed names (qz-hub-db, qz_hub_pgdata…) and must neither
# meet a user's Hub nor what a run killed half-way left behind. Every start
# begins from an empty engine; scripts/test-images.sh and
# scripts/stack-images.sh build what the tests need afresh anyway.
#
# No outside registry can be reached in the tests, and a first start of the
# stack pulls every image: the local registry on QZ_TEST_REGISTRY
# (127.0.0.1:5100) is the engine's mirror for Docker Hub names and also holds
# the Hub image under its own name. scripts/stack-images.sh fills it.
#
# The package mirror is the one this machine's apt already uses. No function
# here is named after a command it calls.
set -euo pipefail

plugin_dir=/usr/local/lib/docker/cli-plugins
state_dir=/run/qz-test-dockerd
test_root=${QZ_TEST_DOCKER_ROOT:-/var/lib/qz-test-docker}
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
  mkdir -p "$state_dir"
  # Its own session, so that it outlives the shell that started it.
  setsid dockerd </dev/null >"$state_dir/user-dockerd.log" 2>&1 &
  wait_for_engine docker "$state_dir/user-dockerd.log" || return 1
  echo "docker-engine: started dockerd (log: $state_dir/user-dockerd.log)"
}

registry_answers() { curl -fsS -o /dev/null "http://$registry/v2/" 2>/dev/null; }

start_registry() {
  registry_answers && return 0
  mkdir -p "$state_dir/registry"
  printf 'version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s\nhttp:\n  addr: %s\n' \
    "$state_dir/registry" "$registry" >"$state_dir/registry.yml"
  docker-registry serve "$state_dir/registry.yml" >"$state_dir/registry.log" 2>&1 &
  echo $! >"$state_dir/registry.pid"
  for _ in $(seq 1 50); do
    registry_answers && return 0
    sleep 0.2
  done
  echo "docker-engine: the local registry did not answer on $registry" >&2
  tail -n 20 "$state_dir/registry.log" >&2 || true
  return 1
}

# Removes every container, volume and network of the tests' running engine
# (its images stay).
empty_test_engine() {
  local ids
  ids=$("$docker" ps -aq)
  [[ -z "$ids" ]] || "$docker" rm -f -v $ids >/dev/null
  ids=$("$docker" volume ls -q)
  [[ -z "$ids" ]] || "$docker" volume rm -f $ids >/dev/null
  "$docker" network prune -f >/dev/null
}

start_engine() {
  start_registry
  if engine_answers "$docker"; then
    if ! "$docker" info --format '{{json .RegistryConfig.Mirrors}}' | grep -qF "$registry"; then
      echo "docker-engine: a dockerd without the local registry as its mirror is running; stop it first" >&2
      return 1
    fi
    # One the tests started earlier: emptied as a fresh start would be.
    if [[ "$("$docker" info --format '{{.DockerRootDir}}')" == "$test_root" ]]; then
      empty_test_engine
    fi
    echo "docker-engine: already running"
    return 0
  fi
  mkdir -p "$state_dir"
  # Whatever an earlier run left (a run killed half-way leaves its stack).
  local mount
  # A dockerd that was killed leaves its mounts (the root itself among them).
  for mount in $(findmnt -rn -o TARGET | grep -E "^$test_root(/|\$)" | sort -r || true); do umount -l "$mount" || true; done
  rm -rf "$test_root"
  mkdir -p "$test_root"
  dockerd --data-root="$test_root" --registry-mirror="http://$registry" >"$state_dir/dockerd.log" 2>&1 &
  echo $! >"$state_dir/pid"
  wait_for_engine "$docker" "$state_dir/dockerd.log" || return 1
  echo "docker-engine: dockerd $("$docker" version --format '{{.Server.Version}}'), compose $("$docker" compose version --short)"
}

stop_pid() {
  [[ -f "$1" ]] || return 0
  local pid
  pid=$(cat "$1")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  rm -f "$1"
}

stop_engine() {
  stop_pid "$state_dir/pid"
  stop_pid "$state_dir/registry.pid"
}

case "${1:-}" in
  install) install_engine "${2:-}" ;;
  ensure) ensure_engine ;;
  start) start_engine ;;
  stop) stop_engine ;;
  *) echo "usage: $0 install [--test]|ensure|start|stop" >&2; exit 2 ;;
esac
