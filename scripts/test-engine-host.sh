# Sourced by the scripts that fill the tests' engine: points the Docker
# client at that engine (QZ_TEST_DOCKER_HOST, from scripts/docker-engine.sh),
# and refuses to run without it. They build stand-ins under the names of
# real images (postgres:14, alpine:latest…): on the machine's own engine
# they would replace a user's images.
if [[ -z "${QZ_TEST_DOCKER_HOST:-}" ]]; then
  echo "$(basename "$0"): QZ_TEST_DOCKER_HOST is not set: it names the tests' engine" \
    "(scripts/docker-engine.sh start, then host); the machine's own engine is never used" >&2
  exit 2
fi
export DOCKER_HOST=$QZ_TEST_DOCKER_HOST
unset DOCKER_CONTEXT
if ! /usr/bin/docker info >/dev/null 2>&1; then
  echo "$(basename "$0"): no engine answers at $QZ_TEST_DOCKER_HOST" >&2
  exit 1
fi
