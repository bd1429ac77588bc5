#include "app/desktop_setup.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/commands/managed_state.h"
#include "core/error_reporting/init.h"
#include "core/host/env_file.h"
#include "core/host/host_probe/metrics.h"
#include "core/hub_manager/initialize.h"
#include "core/hub_manager/launch_mode.h"
#include "core/hub_manager/markers.h"
#include "core/log/logging.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

constexpr const char* STACK_DEV_COMPOSE = "QZ_HUB_STACK_DEV_COMPOSE_PATH";
constexpr const char* STACK_DEV_ENV = "QZ_HUB_STACK_DEV_ENV_PATH";

// The variable, trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> env_nonempty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool exists_following_links(const fs::path& path) {
  std::error_code error;
  (void)fs::status(path, error);
  return !error;
}

// The poller's paths: the stack-dev files when named, else the data
// folder's own. Not validated here.
HubPaths poller_paths(const fs::path& data_dir, bool stack_dev) {
  HubPaths paths = default_hub_paths(data_dir);
  if (!stack_dev) return paths;
  if (auto env = env_nonempty(STACK_DEV_ENV)) paths.env_file = *env;
  if (auto compose = env_nonempty(STACK_DEV_COMPOSE)) paths.compose_file = *compose;
  return paths;
}

// The developer's compose and environment files, or why they cannot be used.
Result<HubPaths> stack_dev_paths(const fs::path& data_dir) {
  const std::optional<std::string> compose = env_nonempty(STACK_DEV_COMPOSE);
  if (!compose) return make_error(fmt::format("{} is not set.", STACK_DEV_COMPOSE));
  const std::optional<std::string> env = env_nonempty(STACK_DEV_ENV);
  if (!env) return make_error(fmt::format("{} is not set.", STACK_DEV_ENV));
  if (!exists_following_links(*compose))
    return make_error(fmt::format("stack-dev compose file does not exist: {}", *compose));
  if (!exists_following_links(*env)) return make_error(fmt::format("stack-dev env file does not exist: {}", *env));
  return HubPaths{.data_dir = data_dir, .compose_file = *compose, .env_file = *env};
}

void take_window_lock_and_record_launch(const fs::path& data_dir) {
  // Held elsewhere or unusable: setup goes on without it.
  if (std::optional<int> fd = try_lock_desktop_window(data_dir)) hold_desktop_window_lock(*fd);
  write_launch_mode(data_dir, false);
}

void refresh_probes(const fs::path& data_dir) {
  clear_nvidia_probe(data_dir);
  probe_host_system(data_dir);
}

// Attaches to the developer's stack: only the hardware probe files, also
// in the data root the developer's environment file mounts.
void attach_to_stack_dev(const HubPaths& paths) {
  refresh_probes(paths.data_dir);
  const std::optional<fs::path> mounted = read_root_folder_host(paths.env_file);
  if (mounted && mounted->lexically_normal() != paths.data_dir.lexically_normal()) {
    refresh_probes(*mounted);
    write_log(paths.data_dir, "hw.probe",
              fmt::format("stack-dev host hardware probes refreshed for mounted data root {}", mounted->string()));
  }
  write_log(paths.data_dir, "setup",
            fmt::format("stack-dev mode active: attaching to externally managed stack (compose={} env={}) and "
                        "skipping reconciliation.",
                        paths.compose_file.string(), paths.env_file.string()));
}

void start_normal_mode(const SetupHooks& hooks, const HubPaths& paths, bool traefik_changed) {
  hooks.spawn_update_listener();
  hooks.start_auto_start(paths, traefik_changed);
  for (std::size_t i = 1; i < hooks.launch_args.size(); ++i) hooks.handle_deep_link(hooks.launch_args[i]);
}

}  // namespace

Status setup_desktop_window(const SetupHooks& hooks) {
  if (!hooks.window.state()) {
    report_setup_failure("main window not found");
    return make_error("main window not found");
  }
  restore_window_geometry(hooks.window);
  return ok_status();
}

Status setup_desktop_hub(const SetupHooks& hooks) {
  const bool stack_dev = is_stack_dev_mode();
  // The tray shows the Hub's state from now on; its watchdog counts and acts
  // only once this setup has returned, as the tray's Hub items wait for it.
  hooks.start_health_poller(poller_paths(hub_data_dir(), stack_dev), stack_dev);

  const Result<fs::path> resources = hooks.resource_dir();
  if (!resources) return resources.error_value();
  Result<InitializedHub> hub = initialize_hub(*resources);
  if (!hub) {
    report_setup_failure(hub.error());
    // The window is already up: a preparation that failed (a registry
    // refuses the image the permission repair needs, say) is shown there
    // as a failed start, which waits for the user's Try again, instead of a
    // launch that ends with nothing on screen. Only when even that record
    // cannot be written is there no way to tell the user.
    //
    // A failure that resolves itself (a registry or network that cannot be
    // reached, said by its kind) is not kept: the marker would hold the
    // watchdog and every automatic start off until Try again, also once the
    // network is back. The auto-start and the watchdog then meet the same
    // fault in a start, which reports it as transient too.
    const fs::path data_dir = hub_data_dir();
    if (hub.kind() == ErrorKind::transient) {
      write_log(data_dir, "setup",
                fmt::format("Hub data folder preparation failed (transient, not kept): {}", hub.error()));
    } else {
      if (!replace_file(data_dir / START_FAILED_MARKER, hub.error())) return hub.error_value();
      write_log(data_dir, "setup", fmt::format("Hub data folder preparation failed: {}", hub.error()));
    }
    const HubPaths defaults = default_hub_paths(data_dir);
    hub = InitializedHub{.data_dir = data_dir, .compose_file = defaults.compose_file, .env_file = defaults.env_file};
  }
  take_window_lock_and_record_launch(hub->data_dir);

  HubPaths paths{.data_dir = hub->data_dir, .compose_file = hub->compose_file, .env_file = hub->env_file};
  if (stack_dev) {
    Result<HubPaths> dev = stack_dev_paths(hub->data_dir);
    if (!dev) return with_context("Invalid stack-dev launch configuration", dev.error_value());
    paths = *dev;
  }
  init_error_reporting(paths.env_file, paths.data_dir);
  write_log(paths.data_dir, "setup",
            fmt::format("Desktop setup completed. compose={} env={} traefik_changed={} traefik_repaired_conflicts={}",
                        paths.compose_file.string(), paths.env_file.string(), hub->traefik_changed,
                        hub->traefik_repaired_conflicts));
  manage_hub_paths(paths);
  if (stack_dev)
    attach_to_stack_dev(paths);
  else
    start_normal_mode(hooks, paths, hub->traefik_changed);
  return ok_status();
}

Status setup_desktop(const SetupHooks& hooks) {
  if (Status window = setup_desktop_window(hooks); !window) return window;
  return setup_desktop_hub(hooks);
}

std::optional<HubPaths> desktop_hub_paths() {
  const std::shared_ptr<const HubPaths> paths = managed_hub_paths();
  if (!paths) return std::nullopt;
  return *paths;
}

}  // namespace qz
