#!/usr/bin/env bash
# Installs what building and running quorvel-hub needs on Debian 12 (run as
# root), a Docker engine with Compose included. With --test, also what the
# test suite needs.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libre2-dev libfmt-dev libcurl4-openssl-dev libssl-dev libboost-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libbrotli-dev
  libavahi-client-dev
)
if [[ "${1:-}" == "--test" ]]; then
  # openssl makes the release-server tests' certificate authority and certificate;
  # perl gives the installer scripts' shasum, zip and unzip make and unpack the
  # Ollama archive of the installer tests (their stand-in ditto unzips); strace
  # kills the update tests' program at chosen calls.
  packages+=(clang-format libgtest-dev libgmock-dev procps busybox-static python3 python3-yaml debootstrap curl
    xvfb xauth dbus libgl1-mesa-dri fonts-dejavu-core openbox xdotool dunst wmctrl xdg-utils desktop-file-utils chromium
    avahi-daemon avahi-utils iproute2 openssl perl zip unzip strace)
fi
# npm fetches the start page's font (and, for the tests, the browser driver).
# A Node from outside Debian brings its own npm, which Debian's npm would
# conflict with, so Debian's is installed only when there is none.
if ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

# Another package manager (an install in another terminal, a fresh desktop's
# unattended upgrades) holds apt's and dpkg's locks while it runs, and
# apt-get fails at once on a lock it finds held ("Could not get lock
# /var/lib/dpkg/lock-frontend"); `apt-get update` does so whatever its
# settings. So every apt-get here first waits, at most lock_wait seconds, for
# the locks to be free, saying so, and is tried again where it failed on a
# lock taken meanwhile. The locks are fcntl locks, which flock(1) does not
# see: /proc/locks lists them by device and inode.
lock_wait=600
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# Who holds the first of apt_locks held ("process PID (NAME) holds PATH");
# fails where none is.
held_apt_lock() {
  local f dev key pid
  for f in "${apt_locks[@]}"; do
    dev=$(stat -c '%Hd %Ld %i' "$f" 2>/dev/null) || continue
    # shellcheck disable=SC2086
    key=$(printf '%02x:%02x:%d' $dev)
    pid=$(awk -v key="$key" '{ for (i = 1; i < NF; i++) if ($i == key) { print $(i - 1); exit } }' /proc/locks)
    [[ -n "$pid" ]] || continue
    echo "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo "?")) holds $f"
    return 0
  done
  return 1
}

# Waits until no apt lock is held, at most until the deadline $1 (SECONDS).
wait_for_apt_locks() {
  local holder said=0
  while holder=$(held_apt_lock); do
    if ((SECONDS >= $1)); then
      echo "install-deps: another package manager has not finished after $lock_wait s ($holder); run this again once it has" >&2
      return 1
    fi
    if [[ $said -eq 0 ]]; then
      echo "install-deps: waiting for another package manager to finish… ($holder; at most $lock_wait s)" >&2
      said=1
    fi
    sleep 2
  done
  [[ $said -eq 0 ]] || echo "install-deps: the other package manager has finished" >&2
}

# apt-get with the arguments given, once the locks are free; apt-get's own
# wait for dpkg's lock covers one taken between the look and the call.
apt_get() {
  local deadline=$((SECONDS + lock_wait)) rc
  while true; do
    wait_for_apt_locks "$deadline" || return 1
    rc=0
    apt-get -o "DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 1))" "$@" || rc=$?
    [[ $rc -ne 0 ]] && held_apt_lock >/dev/null && ((SECONDS < deadline)) && continue
    return $rc
  done
}

start=$SECONDS
export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
echo "install-deps: $((SECONDS - start)) s"

# The packages pinned in package-lock.json, into the project's own
# node_modules; the build takes the font from there.
start=$SECONDS
npm_args=(ci --no-audit --no-fund --loglevel=error --ignore-scripts)
[[ "${1:-}" == "--test" ]] || npm_args+=(--omit=dev)
(cd "$(dirname "$0")/.." && npm "${npm_args[@]}" >/dev/null)
echo "install-deps: npm $((SECONDS - start)) s"

# The Docker engine and its Compose plugin: the Hub stack runs there, and the
# real-engine tests start their own.
start=$SECONDS
# Its apt-get calls wait for dpkg's lock too, by apt-get's own wait (where no apt
# configuration of the caller's own is named).
wait_for_apt_locks $((SECONDS + lock_wait))
if [[ -z "${APT_CONFIG:-}" ]]; then
  apt_config=$(mktemp)
  trap 'rm -f "$apt_config"' EXIT
  echo "DPkg::Lock::Timeout \"$lock_wait\";" >"$apt_config"
  export APT_CONFIG=$apt_config
fi
bash "$(dirname "$0")/docker-engine.sh" install "${1:-}"
echo "install-deps: docker engine $((SECONDS - start)) s"
