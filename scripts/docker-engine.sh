#!/usr/bin/env bash
# A real Docker engine for the tests (run as root).
#
#   docker-engine.sh install   Debian's docker.io, plus the Compose v2 plugin
#                              (>= 2.33) from Debian's unstable suite, copied
#                              system-wide so that tests with their own HOME
#                              find it.
#   docker-engine.sh start     starts dockerd and waits until it answers
#   docker-engine.sh stop      stops the dockerd that start began
#
# The package mirror is the one this machine's apt already uses.
set -euo pipefail

plugin_dir=/usr/local/lib/docker/cli-plugins
state_dir=/run/qz-test-dockerd
docker=/usr/bin/docker
min_compose=2.33

compose_ok() {
  local v
  v=$("$docker" compose version --short 2>/dev/null) || return 1
  v=${v#v}
  [[ "$(printf '%s\n%s\n' "$min_compose" "${v%%-*}" | sort -V | head -n1)" == "$min_compose" ]]
}

source "$(dirname "$0")/apt-mirror.sh"

install() {
  export DEBIAN_FRONTEND=noninteractive
  if ! command -v dockerd >/dev/null; then
    apt-get install -y -qq --no-install-recommends docker.io iptables >/dev/null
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
  install -m 0755 "$tmp/x/usr/libexec/docker/cli-plugins/docker-compose" "$plugin_dir/docker-compose"
  rm -rf "$tmp"
  compose_ok || { echo "docker-engine: compose plugin older than $min_compose" >&2; return 1; }
}

start() {
  if "$docker" info >/dev/null 2>&1; then
    echo "docker-engine: already running"
    return 0
  fi
  mkdir -p "$state_dir"
  dockerd >"$state_dir/dockerd.log" 2>&1 &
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

stop() {
  [[ -f "$state_dir/pid" ]] || return 0
  local pid
  pid=$(cat "$state_dir/pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  rm -f "$state_dir/pid"
}

case "${1:-}" in
  install) install ;;
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 install|start|stop" >&2; exit 2 ;;
esac
