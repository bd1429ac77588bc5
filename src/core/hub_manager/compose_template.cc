// The built-in compose file. It is one text, joined at compile time around
// the Hub image repository so that the registry host stays a build setting.
#include "core/hub_manager/compose_template.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/platform/build_settings.h"

namespace qz {
namespace {

// The texts behind the references, one after the other, as one constant.
template <const std::string_view&... Parts>
struct Joined {
  // A fold over + has no value for an empty pack, so at least one part is required. Nothing is
  // added between the parts or at the end: "ab" and "c" give 3, with no room for a closing zero.
  static constexpr std::size_t kSize = (Parts.size() + ...);
  // Filled by a lambda that runs at compile time. The parts come in by reference because a
  // string_view cannot itself be a template value, so each must name a constant object with static
  // storage.
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> out{};
    // The comma fold below runs left to right, and each copy returns the place where the next one
    // begins: for "ab" then "c", at moves from 0 to 2 to 3. The order of the template arguments is
    // therefore the order of the text.
    auto at = out.begin();
    ((at = std::copy(Parts.begin(), Parts.end(), at)), ...);
    return out;
  }();
  // A view of the static array, so it stays valid for the whole run. No zero byte follows the last
  // character: use the size, and do not hand data() to a function that expects a C string.
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

// Stops inside the default of QZ_HUB_IMAGE, whose closing brace is in the next piece. The
// default-logging anchor must stay ahead of its uses in later pieces. Postgres listens on 6543
// because of its command, so the right side of its port mapping, its health check and the Hub's
// own POSTGRES_PORT must change together; the POSTGRES_PORT variable moves only the host side. The
// database check allows 120 failures 5 seconds apart, about 10 minutes, before the Hub's wait for
// a healthy database fails.
constexpr std::string_view kBeforeHubImage =
    R"yaml(# The Quorvel Hub stack: database, message broker, Hub backend and router,
# plus two optional sidecars switched on by profiles: "cloudflare" (tunnel)
# and "private-vpn" (private VPN).
#
# Quorvel Hub writes this file at every launch, so edits made here are lost.
# Every compose call of the stack passes the stack's environment file, which
# sets ROOT_FOLDER_HOST (the host path of the Hub data folder) and ENV_FILE
# (the environment file itself); anything it leaves unset takes the default
# written after ":-". gw_priority needs Compose 2.33 or later.

# Rotated logs for every service, so that a chatty container cannot fill the
# disk.
x-logging: &default-logging
  driver: json-file
  options:
    max-size: "10m"
    max-file: "5"

services:
  qz-hub-db:
    container_name: qz-hub-db
    image: postgres:14
    pull_policy: if_not_present
    restart: unless-stopped
    # Room for a clean shutdown checkpoint before the engine kills Postgres.
    stop_grace_period: 120s
    command: "-p 6543"
    environment:
      POSTGRES_PASSWORD: "${POSTGRES_PASSWORD:-lamprefo}"
      POSTGRES_USER: quorvel
      POSTGRES_DB: quorveldb
    ports:
      # Loopback only: the database is for tools on this computer, never for
      # the local network.
      - "127.0.0.1:${POSTGRES_PORT:-6543}:6543"
    volumes:
      - "qz_hub_pgdata:/var/lib/postgresql/data"
    networks:
      - qz_hub_internal
    healthcheck:
      test: ["CMD-SHELL", "pg_isready -d quorveldb -U quorvel -p 6543"]
      interval: 5s
      timeout: 20s
      retries: 120
    logging: *default-logging

  qz-hub-queue:
    container_name: qz-hub-queue
    image: rabbitmq:4-alpine
    pull_policy: if_not_present
    restart: unless-stopped
    environment:
      RABBITMQ_DEFAULT_USER: quorvel
      RABBITMQ_DEFAULT_PASS: "${RABBITMQ_PASSWORD:-qwoxl}"
      # Empty: the broker enables the feature flags of its own version.
      RABBITMQ_FEATURE_FLAGS: ""
    ports:
      # Loopback only, like the database.
      - "127.0.0.1:${RABBITMQ_PORT:-5001}:5672"
    networks:
      qz_hub_internal:
        # The broker's name in older stacks, still used by older Hub images.
        aliases:
          - qz-os-hub-queue
    healthcheck:
      test: ["CMD-SHELL", "rabbitmq-diagnostics -q check_running"]
      interval: 15s
      timeout: 30s
      retries: 20
      # The first start of an empty broker is slow.
      start_period: 180s
    logging: *default-logging

  qz-hub:
    container_name: qz-hub
    image: "${QZ_HUB_IMAGE:-)yaml";

// The template is cut where the host-gateway name stands: HOST_GATEWAY_NAME
// fills each cut, so the name the runners hand to the containers is the one
// the stack maps.
constexpr std::string_view kAfterHubImage = R"yaml(:latest}"
    pull_policy: if_not_present
    platform: "${DOCKER_PLATFORM:-linux/amd64}"
    restart: unless-stopped
    # A minimal init reaps the processes the backend starts.
    init: true
    depends_on:
      qz-hub-db:
        condition: service_healthy
      qz-hub-queue:
        condition: service_healthy
    # The group of the Docker socket, so that the backend can drive the engine.
    group_add:
      - "${DOCKER_GID:-973}"
    extra_hosts:
      - ")yaml";
// Begins by closing the Hub's extra_hosts entry; host-gateway is Docker's own keyword for the
// address of the host. API_PORT=5010 in the environment file publishes 5010 to container port
// 5002, while the backend still sees API_PORT as 5002 from the fixed entry further down. The
// default of TAILSCALE_SERVE_UPSTREAM repeats the router's address instead of following
// HUB_EDGE_TRAEFIK_IP, so moving the router means setting both.
constexpr std::string_view kAfterHostGateway1 = R"yaml(:host-gateway"
    dns_opt:
      - attempts:5
      - timeout:2
    ports:
      - "${API_PORT:-5002}:5002"
    # The stack's environment file itself; the keys below win over it.
    env_file:
      - path: "${ENV_FILE:-.env}"
        required: false
    environment:
      HUB_CONTAINER_NAME: qz-hub
      HUB_EDGE_CLOUDFLARED_IP: "${HUB_EDGE_CLOUDFLARED_IP:-10.128.0.3}"
      HUB_EDGE_TAILSCALE_IP: "${HUB_EDGE_TAILSCALE_IP:-10.128.0.4}"
      HUB_EDGE_TRAEFIK_IP: "${HUB_EDGE_TRAEFIK_IP:-10.128.0.2}"
      TAILSCALE_SERVE_UPSTREAM: "${TAILSCALE_SERVE_UPSTREAM:-10.128.0.2:80}"
      # Inference servers on the host.
      OLLAMA_URL: "http://)yaml";
// OLLAMA_URL ends here as a fixed value, which the environment file cannot change because these
// keys win over it. VLLM_URL is different: its default opens here and is closed by the brace that
// starts the next piece, so setting the variable replaces the whole address, port included.
constexpr std::string_view kAfterHostGateway2 = R"yaml(:11434"
      VLLM_URL: "${VLLM_URL:-http://)yaml";
// OMLX_URL and the API keys default to empty, so the container sees them as empty strings, not as
// absent variables. LEMONADE_URL is left open in the same way as VLLM_URL.
constexpr std::string_view kAfterHostGateway3 = R"yaml(:8000}"
      OMLX_URL: "${OMLX_URL:-}"
      VLLM_API_KEY: "${VLLM_API_KEY:-}"
      OMLX_API_KEY: "${OMLX_API_KEY:-}"
      LEMONADE_URL: "${LEMONADE_URL:-http://)yaml";
// In NODE_OPTIONS the first hyphen belongs to the ":-" operator, so the default begins with the
// two that remain. The ":?" form stops Compose when ROOT_FOLDER_HOST is unset or empty. The
// backend reaches database and broker by service name and container port, 6543 and 5672, whatever
// the host ports are. The password defaults are repeated from those services and must stay equal
// to them, or the Hub cannot log in when the environment file sets none.
constexpr std::string_view kAfterHostGateway4 = R"yaml(:13305}"
      API_PORT: "5002"
      QZ_HUB_ENVIRONMENT: "${QZ_HUB_ENVIRONMENT:-production}"
      LOCAL: "${LOCAL:-false}"
      NODE_ENV: "${NODE_ENV:-production}"
      NODE_OPTIONS: "${NODE_OPTIONS:---disable-warning=ExperimentalWarning}"
      HOME: /data/user-config
      # The backend mounts host paths into the containers it starts, so it
      # must know where the data folder is on the host.
      ROOT_FOLDER_HOST: "${ROOT_FOLDER_HOST:?ROOT_FOLDER_HOST must be set to an absolute host path}"
      DOCKER_CONFIG: /data/.docker
      # Empty when unset: the image's entrypoint then works them out itself.
      QZ_HUB_CONTAINER_UID: "${QZ_HUB_CONTAINER_UID:-}"
      QZ_HUB_CONTAINER_GID: "${QZ_HUB_CONTAINER_GID:-}"
      DOCKER_GID: "${DOCKER_GID:-973}"
      POSTGRES_HOST: qz-hub-db
      POSTGRES_PASSWORD: "${POSTGRES_PASSWORD:-lamprefo}"
      POSTGRES_USERNAME: quorvel
      POSTGRES_DBNAME: quorveldb
      POSTGRES_PORT: "6543"
      RABBITMQ_USERNAME: quorvel
      RABBITMQ_PASSWORD: "${RABBITMQ_PASSWORD:-qwoxl}"
      RABBITMQ_HOST: qz-hub-queue
      RABBITMQ_PORT: "5672"
      INTERNAL_IP: "${INTERNAL_IP:-127.0.0.1}"
      QZ_HUB_VERSION: "${QZ_HUB_VERSION:-0.2.27}"
      LOG_LEVEL: "${LOG_LEVEL:-info}"
    volumes:
      - "${ROOT_FOLDER_HOST:-.internal}/media:/data/media"
      # The tunnel folder lies beside the data folder, not inside it.
      - "${ROOT_FOLDER_HOST:-.internal}/../tunnel:/app/tunnel"
      - "${ROOT_FOLDER_HOST:-.internal}/app-data:/app-data"
      - "${ROOT_FOLDER_HOST:-.internal}/state:/data/state"
      - "${ROOT_FOLDER_HOST:-.internal}/repos:/data/repos"
      - "${ROOT_FOLDER_HOST:-.internal}/apps:/data/apps"
      - "${ROOT_FOLDER_HOST:-.internal}/logs:/data/logs"
      - "${ROOT_FOLDER_HOST:-.internal}/user-config:/data/user-config"
      - "${ROOT_FOLDER_HOST:-.internal}/backups:/data/backups"
      # A missing environment file must fail the start rather than turn into
      # an empty root-owned folder.
      - type: bind
        source: "${ENV_FILE:-.env}"
        target: /data/.env
        bind:
          create_host_path: false
      - "${ROOT_FOLDER_HOST:-.internal}/cache:/data/cache"
      - "${DOCKER_SOCKET_PATH:-/var/run/docker.sock}:/var/run/docker.sock:ro"
      - "${ROOT_FOLDER_HOST:-.internal}/.docker:/data/.docker"
      # The host's memory, for the backend's resource checks.
      - "/proc/meminfo:/host/proc/meminfo:ro"
      # The backend reads the stack's own definition.
      - "${COMPOSE_FILE_HOST:-./docker-compose.prod.yml}:/data/docker-compose.yml"
      - "/etc/localtime:/etc/localtime:ro"
      - "/etc/timezone:/etc/timezone:ro"
      - "/etc/machine-id:/etc/machine-id:ro"
      # The host's VPN client, when there is one.
      - "${TAILSCALE_SOCKET_DIR:-/var/run/tailscale}:/var/run/tailscale"
      - "${TAILSCALE_BINARY:-/usr/bin/tailscale}:/usr/bin/tailscale:ro"
    networks:
      # gw_priority: the default route leaves through the main network,
      # whatever order the engine attaches the networks in.
      # The aliases are the names under which apps of older stacks reach the
      # Hub.
      qz_hub_network:
        gw_priority: 1
        aliases:
          - qz-os-hub
          - )yaml";
// The line break after the opening bracket ends the alias before it, and the spaces that follow
// are YAML indentation, so neither may be tidied away. The aliases are listed again because an
// alias holds only on the network that declares it.
constexpr std::string_view kAfterHostGateway5 = R"yaml(
      qz_os_hub_network:
        aliases:
          - qz-os-hub
          - )yaml";
// The Host rules contain a closing bracket followed by a quote, which would end a raw string
// without the yaml delimiter. The label traefik.docker.network takes the network's real name,
// qz-hub_network, not the key qz_hub_network, so it must follow the name given in the last piece.
// Both Host rules lead to the one service on container port 5002. The router's short depends_on
// waits until the Hub has started, not until it is healthy.
constexpr std::string_view kAfterHostGateway6 = R"yaml(
      qz_hub_internal: {}
    labels:
      traefik.enable: "true"
      qz-hub.managed: "true"
      qz-os-hub.managed: "true"
      traefik.docker.network: "qz-hub_network"
      # Every request through the router is authorised by the Hub first.
      traefik.http.middlewares.qz-hub.forwardauth.address: "http://qz-hub:5002/api/auth/traefik"
      traefik.http.middlewares.qz-hub.forwardauth.trustForwardHeader: "false"
      traefik.http.middlewares.qz-hub.forwardauth.maxResponseBodySize: "16384"
      traefik.http.middlewares.qz-hub.forwardauth.authResponseHeaders: "X-QZ-Hub-User,X-QZ-Hub-User-Timestamp,X-QZ-Hub-User-Signature,X-QZ-Hub-User-Issuer,X-QZ-Hub-User-Id,X-QZ-Hub-User-Id-Signature,X-QZ-Hub-User-Assertion,X-QZ-Hub-User-AID,X-QZ-Hub-AID,X-QZ-Hub-KEL-Digest"
      # Entry point "web" only: a router on "websecure" would make the router
      # request a certificate.
      traefik.http.routers.qz-hub.entrypoints: "web"
      traefik.http.routers.qz-hub.rule: "Host(`qz-hub.localhost`)"
      traefik.http.routers.qz-hub.service: "qz-hub"
      traefik.http.routers.qz-os-hub.entrypoints: "web"
      traefik.http.routers.qz-os-hub.rule: "Host(`qz-os-hub.localhost`)"
      traefik.http.routers.qz-os-hub.service: "qz-hub"
      traefik.http.services.qz-hub.loadbalancer.server.port: "5002"
    healthcheck:
      test: ["CMD", "curl", "-f", "http://127.0.0.1:5002/api/health/live"]
      interval: 10s
      timeout: 5s
      retries: 15
      start_period: 90s
    logging: *default-logging

  traefik:
    container_name: traefik
    image: traefik:v3.6.12
    pull_policy: if_not_present
    restart: unless-stopped
    depends_on:
      - qz-hub
    command:
      - --configfile=/etc/traefik/traefik.yml
    extra_hosts:
      - ")yaml";
// The variables move only the host side of the router's ports: HTTP_PORT=8880 publishes 8880 to
// port 80, so the router's own configuration keeps its ports. The tunnel client's token file lies
// in a folder that the next piece mounts.
constexpr std::string_view kAfterHostGateway7 = R"yaml(:host-gateway"
    ports:
      - "${HTTP_PORT:-80}:80"
      - "${HTTPS_PORT:-443}:443"
      - "${TRAEFIK_DASHBOARD_PORT:-8080}:8080"
    volumes:
      - "${DOCKER_SOCKET_PATH:-/var/run/docker.sock}:/var/run/docker.sock:ro"
      # Files, written by Quorvel Hub before every start: never let the engine
      # create them as folders.
      - type: bind
        source: "${ROOT_FOLDER_HOST:-.internal}/state/traefik/config/traefik.yml"
        target: /etc/traefik/traefik.yml
        read_only: true
        bind:
          create_host_path: false
      - "${ROOT_FOLDER_HOST:-.internal}/state/traefik/dynamic:/etc/traefik/dynamic:ro"
      - type: bind
        source: "${ROOT_FOLDER_HOST:-.internal}/state/traefik/acme_storage.json"
        target: /etc/traefik/acme.json
        bind:
          create_host_path: false
      - "${ROOT_FOLDER_HOST:-.internal}/state/traefik/tls:/etc/traefik/tls:ro"
    networks:
      qz_hub_network:
        gw_priority: 1
      qz_os_hub_network: {}
      qz_hub_edge:
        ipv4_address: "${HUB_EDGE_TRAEFIK_IP:-10.128.0.2}"
    labels:
      qz-hub.managed: "true"
      qz-os-hub.managed: "true"
    logging: *default-logging

  cloudflared:
    container_name: cloudflared
    image: cloudflare/cloudflared:2026.10.5
    profiles:
      - cloudflare
    pull_policy: if_not_present
    restart: unless-stopped
    depends_on:
      - qz-hub
      - traefik
    command: "tunnel run --token-file /home/nonroot/.cloudflared/token"
    extra_hosts:
      - ")yaml";
constexpr std::string_view kAfterHostGateway8 = R"yaml(:host-gateway"
    volumes:
      - "${ROOT_FOLDER_HOST:-.internal}/../tunnel:/home/nonroot/.cloudflared:ro"
    # The tunnel sees the router only, at a fixed address the router trusts
    # for forwarded headers.
    networks:
      qz_hub_edge:
        ipv4_address: "${HUB_EDGE_CLOUDFLARED_IP:-10.128.0.3}"
    logging: *default-logging

  hub-tailscale:
    container_name: hub-tailscale
    image: tailscale/tailscale:v1.98.3
    profiles:
      - private-vpn
    pull_policy: if_not_present
    restart: unless-stopped
    hostname: hub-tailscale
    cap_add:
      - NET_ADMIN
      - SYS_MODULE
    environment:
      TAILSCALE_AUTHKEY: "${TAILSCALE_AUTHKEY:-${HEADSCALE_PREAUTH_KEY:-}}"
      TS_EXTRA_ARGS: "${HUB_TAILSCALE_EXTRA_ARGS:---login-server=https://vpn.quorvel.dev --accept-routes --advertise-routes=172.18.0.0/16,172.19.0.0/16}"
      TS_STATE_DIR: /var/lib/tailscale
      TS_USERSPACE: "false"
      TS_SOCKET: /var/run/tailscale/tailscaled.sock
    # With a key, the image's own start-up logs in. Without one, the daemon
    # runs logged out and the Hub performs the login. "$$" is a "$" for the
    # shell: Compose leaves these variables alone.
    entrypoint:
      - /bin/sh
      - -lc
      - |
        if [ -n "$$TAILSCALE_AUTHKEY" ]; then
          export TS_AUTHKEY="$$TAILSCALE_AUTHKEY"
          exec /usr/local/bin/containerboot
        fi
        if [ ! -c /dev/net/tun ]; then
          mkdir -p /dev/net
          mknod /dev/net/tun c 10 200
        fi
        exec tailscaled --socket="$$TS_SOCKET" --statedir="$$TS_STATE_DIR"
    volumes:
      - "hub_tailscale_state:/var/lib/tailscale"
    networks:
      qz_hub_network:
        gw_priority: 1
      qz_os_hub_network: {}
      qz_hub_edge:
        ipv4_address: "${HUB_EDGE_TAILSCALE_IP:-10.128.0.4}"
    labels:
      qz-hub.managed: "true"
      qz-os-hub.managed: "true"
    # Healthy as soon as the daemon answers, logged in or not.
    healthcheck:
      test: ["CMD-SHELL", "tailscale status --json 2>&1 | grep -q 'BackendState'"]
      interval: 5s
      timeout: 5s
      retries: 12
      start_period: 10s
    logging: *default-logging

networks:
  # The Hub, the router and the apps the Hub runs.
  qz_hub_network:
    name: qz-hub_network
    driver: bridge
  # Database and broker, joined by the Hub only.
  qz_hub_internal:
    name: qz-hub_internal
    driver: bridge
  # Tunnel and VPN clients to the router. The address range holds only the
  # network address and the gateway, so a container joins only at the fixed
  # address it names.
  qz_hub_edge:
    name: qz-hub_edge
    driver: bridge
    ipam:
      config:
        - subnet: "${HUB_EDGE_SUBNET:-10.128.0.0/29}"
          ip_range: "${HUB_EDGE_IP_RANGE:-10.128.0.0/31}"
  # The network of older stacks, kept for the apps installed then.
  qz_os_hub_network:
    name: qz-os-hub_network
    driver: bridge

volumes:
  qz_hub_pgdata:
    name: qz_hub_pgdata
  hub_tailscale_state:
    name: hub_tailscale_state
)yaml";

}  // namespace

// The open ends of the pieces dictate this order: the repository joins the first two, then the
// host-gateway name stands before each of the eight numbered pieces. Swapping two of them would
// still compile and yield a broken file. The value is a compile-time constant, ready before any
// run-time initialiser can read it. The extern declaration in the header is what makes this const
// object visible outside this file.
const std::string_view EMBEDDED_COMPOSE_TEMPLATE =
    Joined<kBeforeHubImage, HUB_IMAGE_REPOSITORY, kAfterHubImage, HOST_GATEWAY_NAME, kAfterHostGateway1,
           HOST_GATEWAY_NAME, kAfterHostGateway2, HOST_GATEWAY_NAME, kAfterHostGateway3, HOST_GATEWAY_NAME,
           kAfterHostGateway4, HOST_GATEWAY_NAME, kAfterHostGateway5, HOST_GATEWAY_NAME, kAfterHostGateway6,
           HOST_GATEWAY_NAME, kAfterHostGateway7, HOST_GATEWAY_NAME, kAfterHostGateway8>::kText;

}  // namespace qz
