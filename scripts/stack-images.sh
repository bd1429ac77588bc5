#!/usr/bin/env bash
# Builds the stack's database and broker images on this machine, under the
# names the compose file uses ("postgres:14", "rabbitmq:4-alpine"), from
# Debian's PostgreSQL and RabbitMQ packages: no registry can be reached here.
# One Debian root file system (debootstrap, from the mirror apt already uses)
# is imported once; the two images differ only in their default command, and
# one entrypoint honours what the compose file passes: POSTGRES_USER,
# POSTGRES_PASSWORD, POSTGRES_DB and a command of postgres options ("-p
# 6543"), or RABBITMQ_DEFAULT_USER and RABBITMQ_DEFAULT_PASS.
#
# Nothing is cached: every run builds from scratch. Run as root, after the
# engine answers.
set -euo pipefail

docker=/usr/bin/docker
suite=bookworm
pg_version=15
base=qz-stack-base:latest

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
  if ! debootstrap --variant=minbase --include="postgresql-$pg_version,rabbitmq-server" \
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
  printf 'FROM %s\nCMD ["postgres"]\n' "$base" | DOCKER_BUILDKIT=0 "$docker" build -q -t postgres:14 - >/dev/null
  printf 'FROM %s\nCMD ["rabbitmq-server"]\n' "$base" | DOCKER_BUILDKIT=0 "$docker" build -q -t rabbitmq:4-alpine - >/dev/null
  echo "stack-images: import $((SECONDS - start)) s"
}

total=$SECONDS
# Images of an earlier run are replaced, never reused.
"$docker" image rm -f postgres:14 rabbitmq:4-alpine "$base" >/dev/null 2>&1 || true
build
echo "stack-images: postgres:14 and rabbitmq:4-alpine built in $((SECONDS - total)) s"
