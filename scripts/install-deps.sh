#!/usr/bin/env bash
# Installs what building and running quorvel-hub needs on Debian 12 (run as
# root), a Docker engine with Compose included. With --test, also what the
# test suite needs.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libre2-dev libfmt-dev libcurl4-openssl-dev libssl-dev libboost-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libbrotli-dev
)
if [[ "${1:-}" == "--test" ]]; then
  # openssl makes the release-server tests' certificate authority and certificate.
  packages+=(clang-format libgtest-dev libgmock-dev procps busybox-static python3 python3-yaml debootstrap curl
    xvfb xauth dbus libgl1-mesa-dri fonts-dejavu-core openbox xdotool dunst
    openssl)
fi

start=$SECONDS
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
echo "install-deps: $((SECONDS - start)) s"

# The Docker engine and its Compose plugin: the Hub stack runs there, and the
# real-engine tests start their own.
start=$SECONDS
bash "$(dirname "$0")/docker-engine.sh" install "${1:-}"
echo "install-deps: docker engine $((SECONDS - start)) s"
