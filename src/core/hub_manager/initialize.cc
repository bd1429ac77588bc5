#include "core/hub_manager/initialize.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "core/hub_manager/compose_template.h"
#include "core/hub_manager/docker_config.h"
#include "core/host/env_file.h"
#include "core/hub_manager/cli_install.h"
#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/hub_manager/permissions.h"
#include "core/host/runtime_env.h"
#include "core/platform/resources.h"
#include "core/hub_manager/traefik_files.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {

const std::vector<std::string> DATA_SUBFOLDERS = {"state", "repos",       "apps",     "logs",    "media",
                                                  "user-config", "app-data", "backups", "cache", ".internal"};

namespace {

constexpr std::string_view kTarget = "initialize";

}  // namespace

std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : utf8_lossy(path.native())) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Result<InitializedHub> initialize_hub(const fs::path& resource_dir) {
  const fs::path data_dir = hub_data_dir();
  for (const std::string& folder : DATA_SUBFOLDERS) {
    std::error_code ec;
    fs::create_directories(data_dir / folder, ec);
    if (ec) return Error{fmt::format("Failed to create {}: {}", folder, ec.message())};
  }
  if (Status st = ensure_data_dir_writable(data_dir); !st.ok()) return Error{st.error()};
  write_log(data_dir, kTarget, fmt::format("Initializing desktop resources from {}", display_path(resource_dir)));
  install_cli_tool(resource_dir, data_dir);

  std::vector<std::string> report{fmt::format("initialize_hub: resource_dir = {}", quoted_path(resource_dir))};
  const std::vector<fs::path> candidates = compose_resource_candidates(resource_dir);
  const std::optional<fs::path> source = first_existing(candidates);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::error_code ec;
    report.push_back(fmt::format("  candidate[{}]: {} exists={}", i, quoted_path(candidates[i]),
                                 fs::exists(candidates[i], ec)));
  }
  const fs::path compose_file = data_dir / "docker-compose.prod.yml";
  if (source) {
    report.push_back(fmt::format("  -> using: {}", quoted_path(*source)));
    if (Status st = copy_file_contents(*source, compose_file, 0644); !st.ok()) {
      return logged_failure(data_dir, kTarget,
                            fmt::format("Failed to copy compose file from {}: {}", quoted_path(*source), st.error()));
    }
    report.push_back("  -> updated in data_dir");
  } else {
    report.push_back("  -> WARNING: no compose file found in any candidate path; writing embedded fallback");
    if (Status st = write_whole_file(compose_file, EMBEDDED_COMPOSE_TEMPLATE); !st.ok()) {
      return logged_failure(
          data_dir, kTarget,
          fmt::format("Failed to write embedded compose fallback to {}: {}", display_path(compose_file), st.error()));
    }
    write_log(data_dir, kTarget,
              "No docker-compose.prod.yml resource was found in any candidate path; wrote the embedded fallback "
              "compose instead.");
    report.push_back("  -> wrote embedded fallback compose to data_dir");
  }

  if (Status st = write_hub_docker_config(data_dir); !st.ok()) {
    return logged_failure(data_dir, kTarget, fmt::format("Failed to generate .docker/config.json: {}", st.error()));
  }
  report.push_back("  docker-config: .docker/config.json ready");

  const fs::path env_file = data_dir / ".env.dev";
  Result<bool> env_changed = write_runtime_env(data_dir, env_file);
  if (!env_changed.ok()) return logged_failure(data_dir, kTarget, env_changed.error());
  report.push_back(fmt::format("  {} changed: {}", display_path(env_file), *env_changed));

  Result<TraefikPreflight> traefik = write_traefik_runtime(data_dir);
  if (!traefik.ok())
    return logged_failure(data_dir, kTarget,
                          fmt::format("Failed to prepare Traefik runtime state: {}", traefik.error()));
  TraefikPreflight flags = *traefik;
  Result<TraefikPreflight> cli_dirs = ensure_docker_cli_dirs(data_dir);
  if (!cli_dirs.ok()) {
    return logged_failure(data_dir, kTarget,
                          fmt::format("Failed to prepare hub docker-config runtime state: {}", cli_dirs.error()));
  }
  flags |= *cli_dirs;
  if (flags.changed) {
    if (Status st = mark_traefik_recreate_required(data_dir); !st.ok()) {
      return logged_failure(
          data_dir, kTarget,
          fmt::format("Traefik runtime state changed, but the recreate marker could not be written: {}", st.error()));
    }
  }
  report.push_back(fmt::format("  traefik preflight: changed={} repaired_conflicting_paths={} recreate_pending={}",
                               flags.changed, flags.repaired_conflicting_paths, traefik_recreate_required(data_dir)));
  std::string entry;
  for (const std::string& line : report) entry += (entry.empty() ? "" : "\n") + line;
  write_log(data_dir, kTarget, entry);

  // Leftovers of older versions.
  for (const fs::path& old : {data_dir / ".docker-config.json", data_dir / "logs" / "init.log",
                              data_dir / "logs" / "port-resolution.log"}) {
    ::unlink(old.c_str());
  }
  return InitializedHub{data_dir, compose_file, env_file, flags.changed, flags.repaired_conflicting_paths};
}

}  // namespace qz
