#include "core/hub_manager/initialize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "core/host/env_file.h"
#include "core/host/host_probe/metrics.h"
#include "core/host/runtime_env.h"
#include "core/hub_manager/cli_install.h"
#include "core/hub_manager/compose_template.h"
#include "core/hub_manager/docker_config.h"
#include "core/hub_manager/launch_mode.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/permissions.h"
#include "core/hub_manager/traefik_files.h"
#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/platform/resources.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {

const std::vector<std::string> DATA_SUBFOLDERS = {"state",       "repos",    "apps",    "logs",  "media",
                                                  "user-config", "app-data", "backups", "cache", ".internal"};

namespace {

constexpr std::string_view kTarget = "initialize";

// Temporary files of atomic writes whose process was killed before the
// rename: each may hold every secret of the environment files. Every
// folder of the data folder's that the Hub writes into atomically is looked
// at (each write sweeps its own folder too, but some are written only late
// in a start, or only by the runners), and the tunnel folder beside it.
void remove_stale_temporaries(const fs::path& data_dir) {
  const fs::path state = data_dir / "state";
  const fs::path traefik = state / "traefik";
  for (const fs::path& folder :
       {data_dir, state, traefik, traefik / "config", traefik / "dynamic", traefik / "tls", hardware_dir(data_dir),
        state / "inference-runners", data_dir / ".docker", tunnel_dir(data_dir)}) {
    remove_stale_temp_files(folder);
  }
  // Older versions named their temporary files "." + the file's name + "."
  // + 12 random letters and digits, without a lock to tell a live writer;
  // no version writes them any more, so any left is stale.
  const auto is_legacy_temp = [](std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) return false;
    for (const char c : name.substr(prefix.size())) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  const struct {
    fs::path folder;
    std::vector<std::string> prefixes;
  } legacy[] = {
      {data_dir,
       {"..env.dev.", "..env.", fmt::format("{}.", CONFIG_HASH_FILE), fmt::format(".{}.", LAUNCH_MODE_FILE),
        fmt::format(".{}.", USER_STOPPED_MARKER), fmt::format(".{}.", APPS_STOPPED_MARKER)}},
      {data_dir / "state", {".docker-engine.json."}},
  };
  for (const auto& [folder, prefixes] : legacy) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (const std::string& prefix : prefixes) {
        std::error_code type_ec;
        if (is_legacy_temp(name, prefix) && !it->is_symlink(type_ec) && it->is_regular_file(type_ec)) {
          ::unlink(it->path().c_str());
        }
      }
    }
  }
  // The fixed name older versions gave the temporary Docker client config.
  const fs::path old_docker_temp = data_dir / ".docker" / ".config.json.tmp";
  struct stat st;
  if (::lstat(old_docker_temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(old_docker_temp.c_str());
}

}  // namespace

std::string quoted_path(const fs::path& path) { return quote_escaped(utf8_lossy(path.native())); }

namespace {

// Copies the shipped compose file into the data folder, or writes the
// embedded one when no shipped copy is usable; each candidate looked at and
// the choice go into `report`.
Status install_compose_file(const fs::path& resource_dir, const fs::path& data_dir, const fs::path& compose_file,
                            std::vector<std::string>& report) {
  const std::vector<fs::path> candidates = compose_resource_candidates(resource_dir);
  const std::optional<fs::path> source = first_usable(candidates);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::error_code ec;
    const bool exists = fs::exists(candidates[i], ec);
    report.push_back(
        fmt::format("  candidate[{}]: {} exists={}{}", i, quoted_path(candidates[i]), exists,
                    exists && !is_usable_resource(candidates[i]) ? " (empty or not a file: skipped)" : ""));
  }
  if (source) {
    report.push_back(fmt::format("  -> using: {}", quoted_path(*source)));
    const Result<bool> copied = copy_file_replacing(*source, compose_file, 0644);
    if (!copied.ok()) {
      return logged_failure(
          data_dir, kTarget,
          with_context(fmt::format("Failed to copy compose file from {}", quoted_path(*source)), copied.error_value()));
    }
    // The executable may live in the data folder itself: its compose file
    // is then the one in place.
    report.push_back(*copied ? "  -> updated in data_dir" : "  -> already in place in data_dir");
    return ok_status();
  }
  report.push_back("  -> WARNING: no compose file found in any candidate path; writing embedded fallback");
  if (Status st = replace_file(compose_file, EMBEDDED_COMPOSE_TEMPLATE); !st.ok()) {
    return logged_failure(
        data_dir, kTarget,
        with_context(fmt::format("Failed to write embedded compose fallback to {}", display_path(compose_file)),
                     st.error_value()));
  }
  write_log(data_dir, kTarget,
            "No docker-compose.prod.yml resource was found in any candidate path; wrote the embedded fallback "
            "compose instead.");
  report.push_back("  -> wrote embedded fallback compose to data_dir");
  return ok_status();
}

}  // namespace

Result<InitializedHub> initialize_hub(const fs::path& resource_dir) {
  const fs::path data_dir = hub_data_dir();
  for (const std::string& folder : DATA_SUBFOLDERS) {
    std::error_code ec;
    fs::create_directories(data_dir / folder, ec);
    if (ec) return Error{fmt::format("Failed to create {}: {}", folder, ec.message())};
  }
  remove_stale_temporaries(data_dir);
  if (Status st = ensure_data_dir_writable(data_dir); !st.ok()) return st.error_value();
  write_log(data_dir, kTarget, fmt::format("Initializing desktop resources from {}", display_path(resource_dir)));
  install_cli_tool(resource_dir, data_dir);

  std::vector<std::string> report{fmt::format("initialize_hub: resource_dir = {}", quoted_path(resource_dir))};
  const fs::path compose_file = data_dir / "docker-compose.prod.yml";
  if (Status installed = install_compose_file(resource_dir, data_dir, compose_file, report); !installed) {
    return installed.error_value();
  }

  if (Status st = write_hub_docker_config(data_dir); !st.ok()) {
    return logged_failure(data_dir, kTarget, with_context("Failed to generate .docker/config.json", st.error_value()));
  }
  report.push_back("  docker-config: .docker/config.json ready");

  const fs::path env_file = data_dir / ".env.dev";
  Result<bool> env_changed = write_runtime_env(data_dir, env_file);
  if (!env_changed.ok()) return logged_failure(data_dir, kTarget, env_changed.error_value());
  report.push_back(fmt::format("  {} changed: {}", display_path(env_file), *env_changed));

  Result<TraefikPreflight> traefik = write_traefik_runtime(data_dir);
  if (!traefik.ok())
    return logged_failure(data_dir, kTarget,
                          with_context("Failed to prepare Traefik runtime state", traefik.error_value()));
  TraefikPreflight flags = *traefik;
  Result<TraefikPreflight> cli_dirs = ensure_docker_cli_dirs(data_dir);
  if (!cli_dirs.ok()) {
    return logged_failure(data_dir, kTarget,
                          with_context("Failed to prepare hub docker-config runtime state", cli_dirs.error_value()));
  }
  flags |= *cli_dirs;
  if (flags.changed) {
    if (Status st = mark_traefik_recreate_required(data_dir); !st.ok()) {
      return logged_failure(data_dir, kTarget,
                            with_context("Traefik runtime state changed, but the recreate marker could not be written",
                                         st.error_value()));
    }
  }
  report.push_back(fmt::format("  traefik preflight: changed={} repaired_conflicting_paths={} recreate_pending={}",
                               flags.changed, flags.repaired_conflicting_paths, traefik_recreate_required(data_dir)));
  std::string entry;
  for (const std::string& line : report) entry += (entry.empty() ? "" : "\n") + line;
  write_log(data_dir, kTarget, entry);

  // Leftovers of older versions.
  for (const fs::path& old :
       {data_dir / ".docker-config.json", data_dir / "logs" / "init.log", data_dir / "logs" / "port-resolution.log"}) {
    ::unlink(old.c_str());
  }
  return InitializedHub{data_dir, compose_file, env_file, flags.changed, flags.repaired_conflicting_paths};
}

}  // namespace qz
