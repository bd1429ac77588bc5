#include "app/headless.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error_reporting/init.h"
#include "core/hub_manager/compose_repair.h"
#include "core/hub_manager/compose_up.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/initialize.h"
#include "core/hub_manager/launch_mode.h"
#include "core/log/logging.h"
#include "core/platform/app_binary.h"
#include "core/platform/build_config.h"
#include "core/updater/update_mend.h"
#include "core/util/process.h"
#include "core/util/result.h"
#include "core/util/stderr.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "headless.start";

int fail(std::string_view text) {
  report_setup_failure(text);
  write_stderr_line(text);
  return 1;
}

Result<std::string> start_prepared_hub(const InitializedHub& hub, const fs::path& resource_dir) {
  (void)write_detached_unless_desktop_runs(hub.data_dir);
  init_error_reporting(hub.env_file, hub.data_dir);
  write_log(hub.data_dir, kTarget,
            fmt::format("Starting detached headless mode from {}\ncompose={}\nenv={}", resource_dir.string(),
                        hub.compose_file.string(), hub.env_file.string()));
  // The pre-start cleanup takes the stack down, so it runs inside the start
  // and under its lock: a second headless start must not take down the
  // stack that a first one is bringing up.
  const StartSequence cleanup_then_up = [](const fs::path& compose_file, const fs::path& env_file,
                                           const fs::path& data_dir) {
    if (Status cleaned = cleanup_stale_containers(compose_file, env_file, data_dir); !cleaned) {
      write_log(data_dir, kTarget, fmt::format("Pre-start cleanup failed (non-fatal): {}", cleaned.error()));
    }
    return compose_up(compose_file, env_file, data_dir);
  };
  return start_hub_with(cleanup_then_up, hub.compose_file, hub.env_file, hub.data_dir);
}

}  // namespace

void spawn_update_listener() {
#if QZ_TEST_SEAMS
  // Tests start the Hub many times over; a listener from each would outlive
  // its test and hold the listener's port. The sandbox turns it off; the
  // listener's own tests start it themselves.
  if (const char* off = std::getenv("QZ_TEST_NO_UPDATE_LISTENER"); off != nullptr && *off != '\0') return;
#endif
  if (const std::optional<fs::path> exe = running_executable_path()) {
    (void)spawn_detached(exe->string(), {"--update-listener"});
  }
}

int run_headless_start() {
  const Result<fs::path> exe = resolve_running_executable();
  if (!exe) {
    write_stderr_line(fmt::format("Failed to resolve the quorvel-hub executable path: {}", exe.error()));
    return 1;
  }
  const fs::path resource_dir = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
  // What a killed update left beside the bundle goes before the Hub starts.
  mend_at_launch();

  const Result<InitializedHub> hub = initialize_hub(resource_dir);
  if (!hub) return fail(hub.error());

  Result<std::string> started = make_error("");
  try {
    started = start_prepared_hub(*hub, resource_dir);
  } catch (const std::exception& e) {
    // The start slot and flags are released by start_hub itself; what is
    // left is to fail the process instead of aborting it.
    started = make_error(fmt::format("Hub start failed unexpectedly: {}", e.what()));
  }
  if (!started) return fail(started.error());

  spawn_update_listener();
  const std::string line = fmt::format("{} (detached headless mode)\n", *started);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace qz
