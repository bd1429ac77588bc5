#!/usr/bin/env bash
# A real Docker engine for the tests (run as root).
#
#   docker-engine.sh install   Debian's docker.io, plus the Compose v2 plugin
#                              (>= 2.33) from Debian's unstable suite, copied
#                              system-wide so that tests with their own HOME
#                              find it.
#   docker-engine.sh start     starts a local image registry and dockerd (with
#                              that registry as its mirror) and waits until
#                              both answer
#   docker-engine.sh stop      stops what start began
#
# No outside registry can be reached, and a first start of the stack pulls
# every image: the local registry on QZ_TEST_REGISTRY (127.0.0.1:5100) is the
# engine's mirror for Docker Hub names and also holds the Hub image under its
# own name. scripts/stack-images.sh fills it.
#
# The package mirror is the one this machine's apt already uses.
set -euo pipefail

plugin_dir=/usr/local/lib/docker/cli-plugins
state_dir=/run/qz-test-dockerd
docker=/usr/bin/docker
min_compose=2.33
registry=${QZ_TEST_REGISTRY:-127.0.0.1:5100}

compose_ok() {
  local v
  v=$("$docker" compose version --short 2>/dev/null) || return 1
  v=${v#v}
  [[ "$(printf '%s\n%s\n' "$min_compose" "${v%%-*}" | sort -V | head -n1)" == "$min_compose" ]]
}

source "$(dirname "$0")/apt-mirror.sh"

install_engine() {
  export DEBIAN_FRONTEND=noninteractive
  if ! command -v dockerd >/dev/null; then
    apt-get install -y -qq --no-install-recommends docker.io iptables >/dev/null
  fi
  if ! command -v docker-registry >/dev/null; then
    apt-get install -y -qq --no-install-recommends docker-registry >/dev/null
  fi
  if compose_ok; then
    return 0
  fi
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
  compose_ok || { echo "docker-engine: compose plugin older than $min_compose" >&2; return 1; }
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

start_engine() {
  start_registry
  if "$docker" info >/dev/null 2>&1; then
    if ! "$docker" info --format '{{json .RegistryConfig.Mirrors}}' | grep -qF "$registry"; then
      echo "docker-engine: a dockerd without the local registry as its mirror is running; stop it first" >&2
      return 1
    fi
    echo "docker-engine: already running"
    return 0
  fi
  mkdir -p "$state_dir"
  dockerd --registry-mirror="http://$registry" >"$state_dir/dockerd.log" 2>&1 &
  echo $! >"$state_dir/pid"
  for _ in $(seq 1 60); do
    if "$docker" info >/dev/null 2>&1; then
      echo "docker-engine: dockerd $("$docker" version --format '{{.Server.Version}}'), compose $("$docker" compose version --short)"
      return 0
    fi
    sleep 1
  done
  echo "docker-engine: dockerd did not answer within 60 s" >&2
  tail -n 20 "$state_dir/dockerd.log" >&2 || true
  return 1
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
  install) install_engine ;;
  start) start_engine ;;
  stop) stop_engine ;;
  *) echo "usage: $0 install|start|stop" >&2; exit 2 ;;
esac
