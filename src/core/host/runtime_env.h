// The content of the stack's environment file (".env.dev" in the Hub data
// folder), rebuilt at every launch and every start from what the file
// already holds, facts of the host and this build.
//
// The "Preserved" section keeps what must survive upgrades once set: the
// generated secrets, the data folder's host path, the zone, the device
// identity, the private-VPN settings and the user's reporting opt-outs
// (QZ_LOCAL_ONLY, QZ_TELEMETRY). The "Derived" section is recomputed every
// time. The host-port lines are the port resolver's (port_manager.h): a
// rebuild keeps the ones the file holds.
//
// The file and its ".env" mirror hold secrets: they are owner-only and
// replaced atomically, so a crash leaves the old or the new file, never a
// half-written one. No secret is ever logged.
//
// build_runtime_env and random_hex are this module's own steps, declared here
// only so that its tests reach them alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/host/env_file.h"
#include "core/host/portal_override.h"
#include "core/util/result.h"

// Build settings of the zone (see the constants below).
#ifndef QZ_DEFAULT_DOMAIN
#define QZ_DEFAULT_DOMAIN "hub.quorvel.dev"
#endif
#ifndef QZ_LOCAL_ZONE_LABEL
#define QZ_LOCAL_ZONE_LABEL "quorvel"
#endif

namespace qz {

namespace fs = std::filesystem;

// This build's zone on the hosted service.
inline constexpr std::string_view DEFAULT_DOMAIN = QZ_DEFAULT_DOMAIN;
// Zones that only ever stood in for a real one: the documentation example
// domain and the local development zone. An existing DOMAIN equal to either
// (ASCII case ignored) counts as unset.
inline constexpr std::string_view EXAMPLE_ZONE = "example.com";
inline constexpr std::string_view LOCAL_DEV_ZONE = QZ_LOCAL_ZONE_LABEL ".localhost";

// The broker's default password, which the built-in compose template also
// uses: an existing RABBITMQ_PASSWORD equal to it is replaced.
inline constexpr std::string_view DEFAULT_BROKER_PASSWORD = "qwoxl";

inline constexpr std::string_view PRIVATE_VPN_PROFILE = "private-vpn";
inline constexpr std::string_view TUNNEL_PROFILE = "cloudflare";

// The content for the data folder, the existing entries and the Portal in
// use. Probes the host on every call: the private-VPN state (a throwaway
// container), the device identity, the Docker socket's ids (a throwaway
// container). Logs under "hub.start" when it keeps a learned zone or
// supersedes a pinned image, and under "hub.portal" when an override file
// exists, all in data_dir's log.
std::string build_runtime_env(const fs::path& data_dir, const EnvMap& env, const PortalEndpoint& portal);

// Rebuilds env_file and reports whether it changed. A file that differs
// from the new content only in its host-port lines is left alone (its mode
// narrowed to owner-only, its inode kept); otherwise it is replaced by the
// new content plus its old host-port lines. The data folder's ".env", when
// it is another file, is likewise replaced by the new content only when its
// bytes differ (failures ignored).
//
// Fails, writing nothing, when env_file or ".env" exists but cannot be read,
// or a secret's line in it is not valid UTF-8 (load_env_file_for_rewrite's
// "Cannot read {path}: …" text); and when env_file cannot be written:
// "Failed to write runtime env file at {path}: {error}".
Result<bool> write_runtime_env(const fs::path& data_dir, const fs::path& env_file);

// `n` bytes of a cryptographically secure generator as 2n lower-case
// hexadecimal digits.
std::string random_hex(std::size_t n);

// Whether the private VPN is configured: a TAILSCALE_AUTHKEY or
// HEADSCALE_PREAUTH_KEY in the default ".env.dev", else a non-empty saved
// state in the sidecar's volume (a throwaway container looks). Remembered
// until that file's modification time changes; concurrent callers share one
// probe. Never fails.
bool private_vpn_configured();

// Forgets the remembered answer (tests only).
void reset_private_vpn_cache_for_testing();

}  // namespace qz
