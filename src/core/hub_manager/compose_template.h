// The compose file built into the executable. It defines the whole Hub stack
// and is written verbatim as docker-compose.prod.yml in the Hub data folder
// whenever the application ships no compose file of its own.
//
// What the text expects of its callers:
// - Every compose call passes the stack's environment file with --env-file.
//   That file must set ROOT_FOLDER_HOST to the absolute host path of the Hub
//   data folder (the file refuses to load without it) and ENV_FILE to its own
//   path, which the Hub container reads and mounts. Every other ${KEY:-...}
//   falls back to its default.
// - The profiles "cloudflare" and "private-vpn" switch on the tunnel client
//   and the private-VPN client.
// - It needs Compose 2.33 or later (gw_priority).
// - The Hub image defaults to HUB_IMAGE_REPOSITORY with the tag "latest";
//   QZ_HUB_IMAGE overrides it.
#pragma once

#include <string_view>

namespace qz {

extern const std::string_view EMBEDDED_COMPOSE_TEMPLATE;

}  // namespace qz
