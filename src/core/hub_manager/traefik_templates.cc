// The router's built-in configuration files.
//
// The dynamic file is read by the router as a template: a double opening
// brace anywhere in it, comments included, makes the router drop the whole
// file. Lines tagged "# edge hop: ..." and "# hub container" are rewritten by
// the Hub backend, so the tags are part of the files' contract.
#include "core/hub_manager/traefik_files.h"

namespace qz {

// Source of config/traefik.yml. `{{ACME_EMAIL}}` is its one placeholder and must be filled before
// the file is written; it stands inside quotes, so the address is read as a YAML string. Both
// entry points repeat the two edge addresses, so a changed address means editing two lines, one
// per entry point; /32 limits each entry to a single host. `myresolver` under websecure must match
// the name under certificatesResolvers, and its HTTP challenge is answered on `web`, which
// therefore has to stay on port 80. The router reads static configuration only at its start.
const std::string_view TRAEFIK_STATIC_TEMPLATE =
    R"(# Router static configuration, written by Quorvel Hub when missing or empty.
# The Hub backend may rewrite the lines tagged "edge hop".

api:
  # The dashboard is served through the router only; the unauthenticated
  # API and dashboard stay off even though port 8080 is published.
  dashboard: true
  insecure: false

providers:
  docker:
    endpoint: "unix:///var/run/docker.sock"
    watch: true
    exposedByDefault: false
    useBindPortIP: false
  file:
    directory: /etc/traefik/dynamic
    watch: true

entryPoints:
  web:
    address: ":80"
    # No redirect to HTTPS: the tunnel reaches the router over plain HTTP.
    forwardedHeaders:
      # Forwarded headers are trusted from the two edge containers only,
      # never from the whole edge subnet.
      trustedIPs:
        - "10.128.0.3/32" # edge hop: cloudflared
        - "10.128.0.4/32" # edge hop: hub-tailscale
    transport:
      respondingTimeouts:
        readTimeout: 300s
        writeTimeout: 300s
        idleTimeout: 300s
  websecure:
    address: ":443"
    http:
      tls:
        certResolver: myresolver
    forwardedHeaders:
      trustedIPs:
        - "10.128.0.3/32" # edge hop: cloudflared
        - "10.128.0.4/32" # edge hop: hub-tailscale
    transport:
      respondingTimeouts:
        readTimeout: 300s
        writeTimeout: 300s
        idleTimeout: 300s

certificatesResolvers:
  myresolver:
    acme:
      email: "{{ACME_EMAIL}}"
      storage: /etc/traefik/acme.json
      httpChallenge:
        entryPoint: web

log:
  level: INFO
  format: json
)";

// Written to dynamic.yml as it stands, without rendering. The single braces of `{originalStatus}`
// are filled in by the router's errors middleware and do no harm. The name qz-hub-app-starting is
// used for three things that form a chain: the middleware asks the service, and the service uses
// the transport with its short timeouts. An app's 502, for example, makes the router fetch
// /api/apps/starting?status=502 from the Hub and answer the client with 503. Renaming one of the
// three means changing the reference to it too. The "# hub container" tag has to stay the last
// text on its line.
const std::string_view TRAEFIK_DYNAMIC_TEMPLATE =
    R"(# Router dynamic configuration, written by Quorvel Hub when missing or empty.
# The router reads this file as a template: never write a double opening
# brace here, not even in a comment. The Hub backend may rewrite the lines
# tagged "hub container".

tls:
  options:
    default:
      minVersion: VersionTLS12

http:
  serversTransports:
    insecuretransport:
      # Upstream certificates are not verified.
      insecureSkipVerify: true
    qz-hub-app-starting:
      forwardingTimeouts:
        dialTimeout: 2s
        responseHeaderTimeout: 5s

  middlewares:
    qz-hub:
      forwardAuth:
        # No maxResponseBodySize here: a newer Hub may rewrite this file
        # beside an older router, which rejects unknown fields together
        # with the whole file.
        address: "http://qz-hub:5002/api/auth/traefik" # hub container
        trustForwardHeader: false
        authResponseHeaders:
          - "X-QZ-Hub-User"
          - "X-QZ-Hub-User-Timestamp"
          - "X-QZ-Hub-User-Signature"
          - "X-QZ-Hub-User-Issuer"
          - "X-QZ-Hub-User-Id"
          - "X-QZ-Hub-User-Id-Signature"
          - "X-QZ-Hub-User-Assertion"
          - "X-QZ-Hub-User-AID"
          - "X-QZ-Hub-AID"
          - "X-QZ-Hub-KEL-Digest"

    # First middleware of every tunnel route: an empty value removes the
    # header, so clients cannot forge what the edge would set.
    qz-hub-edge-headers:
      headers:
        customRequestHeaders:
          X-Real-Ip: ""
          X-Forwarded-Prefix: ""
          X-Forwarded-Uri: ""
          X-Forwarded-Method: ""
          X-Forwarded-Port: ""
          X-Forwarded-Tls-Client-Cert: ""
          X-Forwarded-Tls-Client-Cert-Info: ""

    # Last middleware of every app route: while an app starts, its 502/504
    # become a 503 page served by the Hub.
    qz-hub-app-starting:
      errors:
        status:
          - "502"
          - "504"
        statusRewrites:
          "502": 503
          "504": 503
        service: qz-hub-app-starting
        query: "/api/apps/starting?status={originalStatus}"

  services:
    qz-hub-app-starting:
      loadBalancer:
        passHostHeader: true
        serversTransport: qz-hub-app-starting
        servers:
          - url: "http://qz-hub:5002" # hub container
)";

}  // namespace qz
