#!/usr/bin/env bash
# Checks the layering of the includes and the formatting, configures, builds
# and runs every test (Debug with sanitizers), then checks that the release
# build compiles. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "==> $name"
  "$@"
  echo "==> $name: $((SECONDS - start)) s"
}

jobs=$(nproc)
stage "layers" bash scripts/check-layers.sh
stage "format" bash scripts/check-format.sh
stage "configure (debug)" cmake --preset debug
stage "build (debug)" cmake --build --preset debug -j "$jobs"
# The real-engine tests need a running dockerd. Under CI an engine that cannot
# be started fails the run; elsewhere those tests skip.
docker_engine=scripts/docker-engine.sh
trap 'bash "$docker_engine" stop || true' EXIT
if [[ "${CI:-}" == "true" ]]; then
  stage "docker engine" bash "$docker_engine" start
  stage "test images" bash scripts/test-images.sh
  stage "stack images" bash scripts/stack-images.sh
elif stage "docker engine" bash "$docker_engine" start; then
  stage "test images" bash scripts/test-images.sh
  stage "stack images" bash scripts/stack-images.sh ||
    echo "==> stack images not built: the real database and broker tests will skip"
else
  echo "==> no Docker engine: the real-engine tests will skip"
fi
stage "tests" ctest --preset debug -j "$jobs"
stage "configure (release)" cmake --preset release
stage "build (release)" cmake --build --preset release -j "$jobs"
stage "release smoke" ./build/release/src/app/quorvel-hub --version
