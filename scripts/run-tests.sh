#!/usr/bin/env bash
# Checks the layering of the includes and the formatting, configures, builds
# and runs every test (Debug with sanitizers), then checks that the release
# build compiles. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/stage.sh

jobs=$(nproc)
docker_engine=scripts/docker-engine.sh
# Only the engine started here is the tests' engine.
unset QZ_TEST_DOCKER_HOST QZ_TEST_ENGINE_LOCK_FD
# The engine and the build folder are this clone's, and this run holds the
# engine's lock for as long as it lives, from before it builds: a second run
# of this clone is refused at once, before it configures or builds into the
# folder the first one is testing from; what a run killed half-way leaves,
# the next start ends. Where the lock cannot be made (not run as root), no
# engine can start either.
if engine_lock=$(bash "$docker_engine" lock-file 2>/dev/null); then
  exec {engine_lock_fd}>>"$engine_lock"
  export QZ_TEST_ENGINE_LOCK_FD=$engine_lock_fd
  bash "$docker_engine" claim
fi
trap 'bash "$docker_engine" stop || true' EXIT
stage "layers" bash scripts/check-layers.sh
stage "format" bash scripts/check-format.sh
stage "configure (debug)" cmake --preset debug
stage "build (debug)" cmake --build --preset debug -j "$jobs"
# The real-engine tests run against the tests' own engine, started beside
# any engine of the machine's and never touching it (scripts/docker-engine.sh):
# the image scripts reach it through QZ_TEST_DOCKER_HOST, and the tests run in
# its network namespace, where its published ports and its registry answer.
# Under CI an engine that cannot be started, or images that cannot be built,
# fail the run; elsewhere the tests that need them skip.
engine=0
if [[ "${CI:-}" == "true" ]]; then
  stage "docker engine" bash "$docker_engine" start
  engine=1
elif stage "docker engine" bash "$docker_engine" start; then
  engine=1
else
  echo "==> no Docker engine could be started: the real-engine tests will skip"
fi
if [[ $engine -eq 1 ]]; then
  export QZ_TEST_DOCKER_HOST
  QZ_TEST_DOCKER_HOST=$(bash "$docker_engine" host)
  if [[ "${CI:-}" == "true" ]]; then
    stage "test images" bash scripts/test-images.sh
    stage "stack images" bash scripts/stack-images.sh
  elif ! { stage "test images" bash scripts/test-images.sh && stage "stack images" bash scripts/stack-images.sh; }; then
    echo "==> stack images not built: the real database and broker tests will skip"
  fi
  stage "tests" bash "$docker_engine" exec ctest --preset debug -j "$jobs"
else
  stage "tests" ctest --preset debug -j "$jobs"
fi
stage "configure (release)" cmake --preset release
stage "build (release)" cmake --build --preset release -j "$jobs"
stage "release smoke" ./build/release/src/app/quorvel-hub --version
