#!/usr/bin/env bash
# Builds the stack's images on this machine, under the names the compose file
# uses, and pushes them into the local registry the engine uses as its mirror
# (scripts/docker-engine.sh): no outside registry can be reached here.
#
# - "postgres:14" and "rabbitmq:4-alpine": Debian's PostgreSQL and RabbitMQ.
#   One Debian root file system (debootstrap, from the mirror apt already
#   uses) is imported once; the images differ only in their default command,
#   and one entrypoint honours what the compose file passes: POSTGRES_USER,
#   POSTGRES_PASSWORD, POSTGRES_DB and a command of postgres options ("-p
#   6543"), or RABBITMQ_DEFAULT_USER and RABBITMQ_DEFAULT_PASS.
# - "qz-hub-standin:latest": the same root file system with Debian's Node.js
#   and curl, answering the Hub's health endpoints on port 5002. The tests tag
#   and push it under the Hub image name their build uses.
# - "traefik:v3.6.12": busybox (scripts/test-images.sh, run first) holding the
#   router's port 80 open; "cloudflare/cloudflared:2026.10.5" and
#   "tailscale/tailscale:v1.98.3": busybox staying up until stopped, the
#   latter with the programs the compose file's start script and health check
#   call (containerboot, tailscaled, tailscale).
#
# Nothing is cached: every run builds from scratch. Run as root, after the
# tests' engine and the registry answer; the engine is the one
# QZ_TEST_DOCKER_HOST names (never the machine's own, whose images of these
# names are a user's).
set -euo pipefail
source "$(dirname "$0")/test-engine-host.sh"

docker=/usr/bin/docker
suite=bookworm
pg_version=15
base=qz-stack-base:latest
registry=${QZ_TEST_REGISTRY:-127.0.0.1:5100}

source "$(dirname "$0")/apt-mirror.sh"

write_entrypoint() {
  cat >"$1" <<'EOF'
#!/bin/bash
# Entrypoint of the locally built database and broker images.
set -euo pipefail

as_postgres() { setpriv --reuid=postgres --regid=postgres --init-groups "$@"; }

run_postgres() {
  local data=${PGDATA:-/var/lib/postgresql/data}
  local user=${POSTGRES_USER:-postgres}
  local db=${POSTGRES_DB:-$user}
  mkdir -p "$data" /var/run/postgresql
  chown -R postgres:postgres "$data" /var/run/postgresql
  chmod 700 "$data"
  if [[ ! -s "$data/PG_VERSION" ]]; then
    local pwfile
    pwfile=$(mktemp)
    printf '%s\n' "${POSTGRES_PASSWORD:?POSTGRES_PASSWORD must be set}" >"$pwfile"
    chown postgres "$pwfile"
    as_postgres initdb -D "$data" --username="$user" --pwfile="$pwfile" \
      --auth-local=trust --auth-host=scram-sha-256 >/dev/null
    rm -f "$pwfile"
    echo "listen_addresses = '*'" >>"$data/postgresql.conf"
    echo "host all all all scram-sha-256" >>"$data/pg_hba.conf"
    if [[ "$db" != postgres ]]; then
      as_postgres pg_ctl -D "$data" -w -o "-c listen_addresses='' -p 5499" start >/dev/null
      as_postgres createdb -p 5499 -U "$user" -O "$user" -- "$db"
      as_postgres pg_ctl -D "$data" -w -m fast stop >/dev/null
    fi
  fi
  exec setpriv --reuid=postgres --regid=postgres --init-groups postgres -D "$data" "$@"
}

run_rabbitmq() {
  # rabbitmq.conf takes the rest of the line as the value.
  {
    echo "default_user = ${RABBITMQ_DEFAULT_USER:-guest}"
    echo "default_pass = ${RABBITMQ_DEFAULT_PASS:-guest}"
  } >/etc/rabbitmq/rabbitmq.conf
  chown -R rabbitmq:rabbitmq /var/lib/rabbitmq /var/log/rabbitmq
  exec setpriv --reuid=rabbitmq --regid=rabbitmq --init-groups env HOME=/var/lib/rabbitmq \
    /usr/lib/rabbitmq/bin/rabbitmq-server
}

if [[ $# -gt 0 && "${1#-}" != "$1" ]]; then set -- postgres "$@"; fi
case "${1:-}" in
  postgres) shift; run_postgres "$@" ;;
  rabbitmq-server) run_rabbitmq ;;
  *) exec "$@" ;;
esac
EOF
  chmod 0755 "$1"
}

build() {
  local work
  work=$(mktemp -d /var/tmp/qz-stack-images.XXXXXX)
  trap "rm -rf '$work'" EXIT
  local root=$work/root

  local start=$SECONDS
  if ! debootstrap --variant=minbase --include="postgresql-$pg_version,rabbitmq-server,nodejs,curl" \
    "$suite" "$root" "$(apt_mirror)" >"$work/debootstrap.log" 2>&1; then
    tail -n 40 "$work/debootstrap.log" >&2
    return 1
  fi
  echo "stack-images: root file system $((SECONDS - start)) s"

  write_entrypoint "$root/usr/local/bin/qz-entrypoint"
  # A login shell (`bash -lc`) resets PATH: the real client programs must
  # come first there too, ahead of Debian's version wrappers.
  for tool in psql pg_isready initdb pg_ctl createdb postgres; do
    ln -sf "/usr/lib/postgresql/$pg_version/bin/$tool" "$root/usr/local/bin/$tool"
  done
  # Debian's wrappers of the broker's tools pass their arguments through
  # `su -c` as shell text, which would expand "$" and "`" in a password: run
  # the tools directly as the broker's user instead, arguments untouched.
  for tool in rabbitmqctl rabbitmq-diagnostics rabbitmq-plugins; do
    printf '#!/bin/sh\ncd /var/lib/rabbitmq\nexec setpriv --reuid=rabbitmq --regid=rabbitmq --init-groups env HOME=/var/lib/rabbitmq /usr/lib/rabbitmq/bin/%s "$@"\n' \
      "$tool" >"$root/usr/local/sbin/$tool"
    chmod 0755 "$root/usr/local/sbin/$tool"
  done
  rm -rf "$root/var/cache/apt/archives"/*.deb "$root/var/lib/apt/lists"/* "$root/etc/postgresql/$pg_version" \
    "$root/var/lib/postgresql/$pg_version"

  start=$SECONDS
  tar -C "$root" -c . | "$docker" import \
    --change 'ENTRYPOINT ["/usr/local/bin/qz-entrypoint"]' \
    --change "ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8" \
    - "$base" >/dev/null
  # Like the published images, each declares its data folder a volume: a
  # container that mounts nothing there gets an anonymous volume, which the
  # stack must not leave behind when it removes the container.
  printf 'FROM %s\nVOLUME /var/lib/postgresql/data\nCMD ["postgres"]\n' "$base" |
    DOCKER_BUILDKIT=0 "$docker" build -q -t postgres:14 - >/dev/null
  printf 'FROM %s\nVOLUME /var/lib/rabbitmq\nCMD ["rabbitmq-server"]\n' "$base" |
    DOCKER_BUILDKIT=0 "$docker" build -q -t rabbitmq:4-alpine - >/dev/null
  build_hub_standin "$work/hub"
  build_router_standin "$work/router"
  build_sidecar_standins "$work/sidecars"
  echo "stack-images: import $((SECONDS - start)) s"
}

build_hub_standin() {
  mkdir -p "$1"
  cat >"$1/server.js" <<'EOF'
// Stand-in Hub backend: answers the health endpoints the stack checks.
const http = require('http');
const healthy = new Set(['/api/health', '/api/health/live']);
http.createServer((req, res) => {
  const path = (req.url || '').split('?')[0];
  if (healthy.has(path)) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"status":"ok"}');
    return;
  }
  res.writeHead(404);
  res.end();
}).listen(5002, '0.0.0.0');
EOF
  # Debian's Node.js 18 refuses the --disable-warning option the stack puts
  # into NODE_OPTIONS: drop it before starting the real program.
  cat >"$1/node" <<'EOF'
#!/bin/sh
NODE_OPTIONS=$(printf '%s' "${NODE_OPTIONS:-}" | sed 's/--disable-warning=[^ ]*//g')
export NODE_OPTIONS
exec /usr/bin/node "$@"
EOF
  chmod 0755 "$1/node"
  printf 'FROM %s\nCOPY node /usr/local/bin/node\nCOPY server.js /opt/hub/server.js\nENTRYPOINT []\nCMD ["node", "/opt/hub/server.js"]\n' \
    "$base" >"$1/Dockerfile"
  DOCKER_BUILDKIT=0 "$docker" build -q -t qz-hub-standin:latest "$1" >/dev/null
}

build_router_standin() {
  mkdir -p "$1"
  # As the container's first process it must end on SIGTERM itself: the
  # kernel gives process 1 no default action, and a stop would wait its time
  # out.
  cat >"$1/traefik" <<'EOF'
#!/bin/sh
# Stand-in router: holds port 80 open, whatever its options.
httpd -f -p 80 -h /tmp &
trap 'kill $! 2>/dev/null; exit 0' TERM INT
wait
EOF
  chmod 0755 "$1/traefik"
  printf 'FROM alpine:3.20\nCOPY traefik /bin/traefik\nENTRYPOINT ["/bin/traefik"]\n' >"$1/Dockerfile"
  DOCKER_BUILDKIT=0 "$docker" build -q -t traefik:v3.6.12 "$1" >/dev/null
}

# Stays up until stopped, as the first process of its container.
write_idle_program() {
  cat >"$1" <<'EOF'
#!/bin/sh
trap 'exit 0' TERM INT
while :; do sleep 1 & wait $!; done
EOF
  chmod 0755 "$1"
}

build_sidecar_standins() {
  mkdir -p "$1/tunnel" "$1/vpn"
  write_idle_program "$1/tunnel/cloudflared"
  printf 'FROM alpine:3.20\nCOPY cloudflared /bin/cloudflared\nENTRYPOINT ["/bin/cloudflared"]\n' >"$1/tunnel/Dockerfile"
  DOCKER_BUILDKIT=0 "$docker" build -q -t cloudflare/cloudflared:2026.10.5 "$1/tunnel" >/dev/null

  write_idle_program "$1/vpn/tailscaled"
  cp "$1/vpn/tailscaled" "$1/vpn/containerboot"
  printf '#!/bin/sh\necho "{\\"BackendState\\": \\"NeedsLogin\\"}"\n' >"$1/vpn/tailscale"
  chmod 0755 "$1/vpn/tailscale"
  printf 'FROM alpine:3.20\nCOPY tailscaled containerboot tailscale /usr/local/bin/\nENV PATH=/usr/local/bin:/bin\nENTRYPOINT ["/usr/local/bin/containerboot"]\n' \
    >"$1/vpn/Dockerfile"
  DOCKER_BUILDKIT=0 "$docker" build -q -t tailscale/tailscale:v1.98.3 "$1/vpn" >/dev/null
}

# Docker Hub names go into the registry as the mirror serves them: official
# images under "library/".
push_to_registry() {
  local start=$SECONDS image path
  for image in postgres:14 rabbitmq:4-alpine traefik:v3.6.12 alpine:3.20 alpine:3.21 alpine:latest \
    cloudflare/cloudflared:2026.10.5 tailscale/tailscale:v1.98.3; do
    path=$image
    [[ "$image" == */* ]] || path=library/$image
    "$docker" tag "$image" "$registry/$path"
    "$docker" push -q "$registry/$path" >/dev/null
    "$docker" image rm "$registry/$path" >/dev/null
  done
  echo "stack-images: pushed to $registry in $((SECONDS - start)) s"
}

total=$SECONDS
# Images of an earlier run are replaced, never reused.
"$docker" image rm -f postgres:14 rabbitmq:4-alpine qz-hub-standin:latest traefik:v3.6.12 \
  cloudflare/cloudflared:2026.10.5 tailscale/tailscale:v1.98.3 "$base" >/dev/null 2>&1 || true
build
push_to_registry
echo "stack-images: the stack's images built in $((SECONDS - total)) s"
