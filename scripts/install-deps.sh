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

start=$SECONDS
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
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
bash "$(dirname "$0")/docker-engine.sh" install "${1:-}"
echo "install-deps: docker engine $((SECONDS - start)) s"
