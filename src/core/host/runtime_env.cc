#include "core/host/runtime_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/docker/docker_access.h"
#include "core/docker/docker_cli.h"
#include "core/docker/docker_versions.h"
#include "core/host/device_identity.h"
#include "core/host/port_manager.h"
#include "core/log/logging.h"
#include "core/platform/build_settings.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::array<std::string_view, 2> kPrivateVpnKeys{"TAILSCALE_AUTHKEY", "HEADSCALE_PREAUTH_KEY"};
// The user's reporting opt-outs live in this file too; a rebuild must not
// turn reporting back on behind their back.
constexpr std::array<std::string_view, 2> kOptOutKeys{"QZ_LOCAL_ONLY", "QZ_TELEMETRY"};
// Values nobody can recreate: a lossy copy of one would replace it as surely
// as a fresh secret.
constexpr std::array<std::string_view, 5> kIntactKeys{"JWT_SECRET", "POSTGRES_PASSWORD", "RABBITMQ_PASSWORD",
                                                      "TAILSCALE_AUTHKEY", "HEADSCALE_PREAUTH_KEY"};

// The raw value of a key as the file wrote it (trimmed by the reader),
// empty when missing.
std::string raw_value(const EnvMap& env, std::string_view key) {
  const auto it = env.find(std::string(key));
  return it == env.end() ? std::string() : it->second;
}

std::string strip_leading_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return std::string(s);
}

// The data folder's host path without trailing "/" (inside its quotes, if
// any). The compose file mounts "${ROOT_FOLDER_HOST}/../tunnel", which
// Compose cleans to the folder beside the data folder; "/a/hub/" would have
// "/a/hub" as its parent here, so the tunnel would be looked for inside it.
std::string root_folder_host(const EnvMap& env, const fs::path& data_dir) {
  std::string root = env_get(env, "ROOT_FOLDER_HOST").value_or(path_arg(data_dir));
  const bool quoted = strip_quotes(root).size() + 2 == root.size();
  const std::size_t end = root.size() - (quoted ? 1 : 0);
  std::size_t cut = end;
  while (cut > (quoted ? 2u : 1u) && root[cut - 1] == '/') --cut;
  root.erase(cut, end - cut);
  return root;
}

std::vector<std::string> compose_profiles(const EnvMap& env, const std::string& root, bool vpn) {
  std::vector<std::string> profiles;
  const std::string raw = raw_value(env, "COMPOSE_PROFILES");
  std::string_view rest = trim(raw);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string piece(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!piece.empty() && std::find(profiles.begin(), profiles.end(), piece) == profiles.end()) {
      profiles.push_back(piece);
    }
  }
  const auto set_present = [&profiles](std::string_view profile, bool present) {
    const auto it = std::find(profiles.begin(), profiles.end(), profile);
    if (present && it == profiles.end()) profiles.emplace_back(profile);
    if (!present && it != profiles.end()) profiles.erase(it);  // pieces are unique by now
  };
  set_present(PRIVATE_VPN_PROFILE, vpn);

  bool tunnel = false;
  if (env_get(env, "ROOT_FOLDER_HOST")) {
    const fs::path root_path(strip_quotes(root));
    tunnel = has_tunnel_registration(tunnel_dir(root_path)) || has_tunnel_registration(root_path / "tunnel");
  }
  set_present(TUNNEL_PROFILE, tunnel);
  return profiles;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string choose_domain(const fs::path& data_dir, const EnvMap& env) {
  const std::string existing(trim(strip_quotes(raw_value(env, "DOMAIN"))));
  std::string domain =
      existing.empty() || equals_ascii_ci(existing, EXAMPLE_ZONE) || equals_ascii_ci(existing, LOCAL_DEV_ZONE)
          ? std::string(DEFAULT_DOMAIN)
          : existing;
  if (domain != DEFAULT_DOMAIN) {
    write_log(data_dir, "hub.start",
              fmt::format("Keeping the zone this Hub learned from its Portal: DOMAIN={} (this build's default "
                          "is {}).",
                          domain, DEFAULT_DOMAIN));
  }
  return domain;
}

void log_portal(const fs::path& data_dir, const PortalEndpoint& portal) {
  if (!portal.override_path) return;
  const std::string file = utf8_lossy(portal.override_path->native());
  const std::string builtin = default_portal_endpoint().url;
  if (portal.error) {
    write_log(data_dir, "hub.portal",
              fmt::format("Ignoring the Portal URL override in {}: {}. Using this build's Portal {}.", file,
                          *portal.error, builtin));
  } else {
    write_log(data_dir, "hub.portal",
              fmt::format("Portal URL override active: QZ_CLOUD_URL={} from {} (this build's Portal is {}).",
                          portal.url, file, builtin));
  }
}

std::string build_default_image() {
  const std::string version(trim(RELEASE_VERSION));
  return image_ref_for_channel(trim(RELEASE_CHANNEL),
                               version.empty() ? std::nullopt : std::optional<std::string_view>(version));
}

// The image this build runs, given the existing raw QZ_HUB_IMAGE: a pin to
// a newer release of this build's repository survives without its leading
// "v"; anything else gives way to this build's image.
std::string choose_hub_image(const std::optional<std::string>& raw_pin) {
  const std::string fallback = build_default_image();
  if (!raw_pin) return fallback;
  const std::string pin = strip_quotes(*raw_pin);
  const std::size_t colon = pin.rfind(':');
  if (colon == std::string::npos) return fallback;
  const std::string_view repository = std::string_view(pin).substr(0, colon);
  const std::string_view tag = std::string_view(pin).substr(colon + 1);
  if (repository != HUB_IMAGE_REPOSITORY || is_channel_name(tag) || !is_release_version(tag)) return fallback;
  const std::string_view release = trim(RELEASE_VERSION);
  if (!release.empty() && compare_versions(tag, release) <= 0) return fallback;
  return fmt::format("{}:{}", HUB_IMAGE_REPOSITORY, strip_leading_v(trim(tag)));
}

std::string image_for_build(const fs::path& data_dir, const EnvMap& env) {
  const auto it = env.find("QZ_HUB_IMAGE");
  const std::optional<std::string> raw =
      it == env.end() || it->second.empty() ? std::nullopt : std::optional<std::string>(it->second);
  std::string image = choose_hub_image(raw);
  if (raw && *raw != image) {
    write_log(data_dir, "hub.start",
              fmt::format("Superseding pinned stack image {} with {} ({}).", *raw, image,
                          image == default_hub_image() ? "desktop build default" : "normalized pin"));
  }
  return image;
}

using ModTime = std::optional<std::pair<long long, long>>;

ModTime modification_time(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<long long, long>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

struct PrivateVpnCache {
  std::mutex mutex;
  std::optional<std::pair<ModTime, bool>> value;
};

PrivateVpnCache& private_vpn_cache() {
  static PrivateVpnCache cache;
  return cache;
}

}  // namespace

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  for (std::size_t done = 0; done < n;) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    // A secret from a failed generator would be guessable: better no secret
    // (the caller's task fails) than a weak one.
    if (RAND_bytes(bytes.data() + done, chunk) != 1) throw std::runtime_error("random generator failed");
    done += static_cast<std::size_t>(chunk);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

namespace {

// The release version of an image reference's tag without its leading "v",
// else this build's release version.
std::string hub_version_of_image(std::string_view image) {
  const std::size_t colon = image.rfind(':');
  const std::string_view tag = colon == std::string_view::npos ? std::string_view() : image.substr(colon + 1);
  if (colon != std::string_view::npos && !is_channel_name(tag) && is_release_version(tag)) return strip_leading_v(tag);
  return strip_leading_v(RELEASE_VERSION);
}

// Whether the private VPN is configured: a TAILSCALE_AUTHKEY or
// HEADSCALE_PREAUTH_KEY in the entries, else a non-empty saved state in the
// sidecar's volume (a throwaway container looks). Never fails.
bool tailscale_state_present(const EnvMap& env) {
  for (std::string_view key : kPrivateVpnKeys) {
    if (env_get(env, key)) return true;
  }
  const Result<ProcessOutput> run = run_docker_command(docker_cli(),
                                                       {"run", "--rm", "-v", "hub_tailscale_state:/state:ro",
                                                        "alpine:3.21", "sh", "-c", "test -s /state/tailscaled.state"},
                                                       {.time_limit = waits().private_vpn_probe_limit});
  return run.ok() && run->success();
}

}  // namespace

bool private_vpn_configured() {
  const fs::path env_file = default_env_path();
  const ModTime mtime = modification_time(env_file);
  PrivateVpnCache& cache = private_vpn_cache();
  // Held through the probe: concurrent callers wait for one answer instead
  // of each starting a container.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.value && cache.value->first == mtime) return cache.value->second;
  const bool answer = tailscale_state_present(parse_env_file(env_file));
  cache.value.emplace(mtime, answer);
  return answer;
}

void reset_private_vpn_cache_for_testing() {
  PrivateVpnCache& cache = private_vpn_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.value.reset();
}

std::string build_runtime_env(const fs::path& data_dir, const EnvMap& env, const PortalEndpoint& portal) {
  const std::string root_folder = root_folder_host(env, data_dir);
  const auto secret = [&env](std::string_view key, std::size_t bytes) {
    std::optional<std::string> value = env_get(env, key);
    return value ? std::move(*value) : random_hex(bytes);
  };
  const std::string jwt = secret("JWT_SECRET", 64);
  const std::string postgres = secret("POSTGRES_PASSWORD", 32);
  std::string rabbitmq = secret("RABBITMQ_PASSWORD", 32);
  if (rabbitmq == DEFAULT_BROKER_PASSWORD) rabbitmq = random_hex(32);

  const bool vpn = tailscale_state_present(env);
  std::string vpn_lines;
  for (std::string_view key : kPrivateVpnKeys) {
    if (const auto value = env_get(env, key)) vpn_lines += fmt::format("{}={}\n", key, *value);
  }
  const bool allow_foreign_device = ascii_lower(strip_quotes(raw_value(env, "HUB_ALLOW_FOREIGN_DEVICE_ID"))) == "true";
  const bool serve_user_disabled = strip_quotes(raw_value(env, "TAILSCALE_SERVE_USER_DISABLED")) == "true";
  const std::vector<std::string> profiles = compose_profiles(env, root_folder, vpn);
  const std::optional<std::string> device_id = resolve_device_id(data_dir, env);
  const std::string domain = choose_domain(data_dir, env);
  log_portal(data_dir, portal);
  const std::string image = image_for_build(data_dir, env);
  const std::string version = hub_version_of_image(image);
  const std::string compose_file = path_arg(fs::path(path_arg(data_dir)) / "docker-compose.prod.yml");
  const DockerSocketIds ids = probe_docker_socket_ids();
  const std::string desktop_dsn = env_get(env, "SENTRY_DESKTOP_DSN").value_or(std::string(ERROR_REPORTING_DSN));
  const std::optional<std::string> dsn = env_get(env, "SENTRY_DSN");
  const std::string socket = trimmed_string(utf8_lossy(docker_socket_path().native()));

  std::string out = "# Preserved (kept once set, survive upgrades)\n";
  out += fmt::format("ROOT_FOLDER_HOST={}\n", root_folder);
  out += fmt::format("JWT_SECRET={}\n", jwt);
  out += fmt::format("POSTGRES_PASSWORD={}\n", postgres);
  out += fmt::format("RABBITMQ_PASSWORD={}\n", rabbitmq);
  out += fmt::format("DOMAIN={}\n", domain);
  if (device_id) out += fmt::format("DEVICE_ID={}\n", *device_id);
  if (allow_foreign_device) out += "HUB_ALLOW_FOREIGN_DEVICE_ID=true\n";
  out += vpn_lines;
  if (serve_user_disabled) out += "TAILSCALE_SERVE_USER_DISABLED=true\n";
  for (std::string_view key : kOptOutKeys) {
    if (const auto value = env_get(env, key)) out += fmt::format("{}={}\n", key, *value);
  }
  out += "\n";
  out += "# Derived (recomputed every launch from the current binary)\n";
  out += "INTERNAL_IP=0.0.0.0\n";
  out += fmt::format("QZ_CLOUD_URL={}\n", portal.url);
  out += fmt::format("QZ_HUB_VERSION={}\n", version);
  out += fmt::format("QZ_HUB_IMAGE={}\n", image);
  out += fmt::format("COMPOSE_FILE_HOST={}\n", compose_file);
  out += "DOCKER_PLATFORM=linux/amd64\n";
  out += "TARGETARCH=amd64\n";
  out += fmt::format("DOCKER_SOCKET_PATH={}\n", socket);
  out += fmt::format("DOCKER_GID={}\n", ids.docker_gid);
  out += fmt::format("QZ_HUB_CONTAINER_UID={}\n", ids.container_uid);
  out += fmt::format("QZ_HUB_CONTAINER_GID={}\n", ids.container_gid);
  if (!profiles.empty()) out += fmt::format("COMPOSE_PROFILES={}\n", fmt::join(profiles, ","));
  if (!trim(desktop_dsn).empty()) out += fmt::format("SENTRY_DESKTOP_DSN={}\n", desktop_dsn);
  if (dsn) out += fmt::format("SENTRY_DSN={}\n", *dsn);
  return out;
}

Result<bool> write_runtime_env(const fs::path& data_dir, const fs::path& env_file) {
  // A file that exists but cannot be read stops here: read as empty, it
  // would be rebuilt with fresh secrets and lose the ones it holds.
  const Result<EnvMap> env = load_env_file_for_rewrite(data_dir, env_file, kIntactKeys);
  if (!env) return env.error_value();
  const Result<std::string> old = read_env_file_for_rewrite(env_file);
  if (!old) return old.error_value();
  const std::string content = build_runtime_env(data_dir, *env, read_portal_url_override());

  bool changed = false;
  if (strip_host_port_lines(*old) == content) {
    // Left in place: the Hub container mounts this file by itself, and a
    // mount of a single file keeps seeing the inode it was given.
    restrict_file_to_owner(env_file);
  } else {
    // The ports the resolver chose stay: it runs again right after this and
    // would otherwise have to start over from the defaults, moving ports the
    // user's other programs were told about.
    if (Status written = write_file_atomic(env_file, append_host_port_lines(content, *old), 0600); !written.ok()) {
      return with_context(fmt::format("Failed to write runtime env file at {}", utf8_lossy(env_file.native())),
                          written.error_value());
    }
    changed = true;
  }
  if (const fs::path mirror = data_dir / ".env"; mirror != env_file) {
    if (read_file_or_none(mirror) == content) {
      restrict_file_to_owner(mirror);
    } else {
      (void)write_file_atomic(mirror, content, 0600);
    }
  }
  return changed;
}

}  // namespace qz
