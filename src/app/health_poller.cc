#include "app/health_poller.h"

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_access.h"
#include "core/docker/docker_cli.h"
#include "core/host/env_file.h"
#include "core/hub_manager/auto_start.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/hub_status.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/own_hub.h"
#include "core/hub_manager/stack_change.h"
#include "core/hub_manager/start_state.h"
#include "core/log/logging.h"
#include "core/updater/host_update_guard.h"
#include "core/util/local_http.h"

namespace qz {
namespace {

constexpr const char* HEALTH_TARGET = "tray.health";
constexpr const char* WATCHDOG_TARGET = "tray.watchdog";
// The Hub's own port when API_PORT points elsewhere (an older stack).
constexpr std::uint16_t FALLBACK_PORT = 5004;
constexpr const char* FALLBACK_BASE = "http://localhost:5004";
constexpr long REQUEST_CONNECT_MS = 5000;
constexpr long REQUEST_TOTAL_MS = 5000;

runtime::Runtime& runtime_of(const HealthPollerSetup& setup) {
  return setup.runtime != nullptr ? *setup.runtime : runtime::app_runtime();
}

bool answers_healthy(const std::string& url) {
  return local_http_answers_2xx(url, REQUEST_CONNECT_MS, REQUEST_TOTAL_MS).value_or(false);
}

std::string_view connectivity_word(bool connected) { return connected ? "connected" : "disconnected"; }

std::string status_snapshot(const HubStatus& status) {
  switch (status.kind) {
    case HubStatus::Kind::stopped:
      return "stopped";
    case HubStatus::Kind::starting:
      return "starting";
    case HubStatus::Kind::running:
      return "running";
    case HubStatus::Kind::docker_not_available:
      return "docker not available";
    case HubStatus::Kind::error:
      break;
  }
  return "error: " + status.message;
}

bool hub_is_up(const HubStatus& status) {
  return status.kind == HubStatus::Kind::starting || status.kind == HubStatus::Kind::running;
}

// "Starting" also covers a container that the engine restarts by its policy
// or that is dead: only a container that runs can be wedged, and only it is
// restarted.
bool hub_container_runs() {
  const std::optional<std::string> name = resolve_container_name(HUB_CONTAINER_NAMES);
  return name && container_state_of(inspect_status_health(*name)) == "running";
}

// GET base + "/api/health/live", then base + "/api/health": true at the
// first 2xx answer. Each request is bounded by 5 s to connect and 5 s in
// all, and never goes through a proxy.
bool check_hub_health(const std::string& base) {
  for (const char* path : {"/api/health/live", "/api/health"})
    if (answers_healthy(base + path)) return true;
  return false;
}

// The watchdog's restart task: restart_wedged_container as one blocking job,
// its outcome logged.
void watchdog_restart_task(runtime::Runtime& rt) {
  rt.spawn_blocking(
      [] { return restart_wedged_container(); },
      [](Result<Result<std::string>> outcome) {
        if (!outcome.ok()) {
          write_default_log(WATCHDOG_TARGET,
                            fmt::format("Watchdog container restart task panicked: {}", outcome.error()));
        } else if (outcome->ok()) {
          write_default_log(WATCHDOG_TARGET, fmt::format("Watchdog container restart succeeded: {}", outcome->value()));
        } else {
          write_default_log(WATCHDOG_TARGET, fmt::format("Watchdog container restart failed: {}", outcome->error()));
        }
      });
}

}  // namespace

HealthPoller::HealthPoller(HealthPollerSetup setup) : setup_(std::move(setup)), start_seen_(START_BEGAN_AT_MS.load()) {
  if (!setup_.check_health) setup_.check_health = check_hub_health;
  if (!setup_.watchdog) {
    runtime::Runtime* rt = &runtime_of(setup_);
    setup_.watchdog = WatchdogActions{
        .start = [rt](const HubPaths& paths,
                      std::function<void()> refused) { watchdog_start_task(*rt, paths, nullptr, std::move(refused)); },
        .restart = [rt] { watchdog_restart_task(*rt); }};
  }
}

void HealthPoller::run_cycle() {
  const std::uint16_t api_port = read_api_port(setup_.paths.env_file);
  // What answers is the Hub only where the stack's Hub container publishes
  // that port: another local program may hold it once the Hub has stopped.
  // One engine call a cycle, asked whatever answers, so that the record the
  // window's admission and its following read is never older than a cycle.
  const std::optional<OwnHubPorts> own = setup_.stack_dev ? std::nullopt : std::optional(ask_own_hub_ports());
  const auto answers = [&](std::uint16_t port, const std::string& base) {
    return setup_.check_health(base) && (!own || own->publishes(port));
  };
  const bool healthy =
      answers(api_port, fmt::format("http://localhost:{}", api_port)) || answers(FALLBACK_PORT, FALLBACK_BASE);

  if (connected_ != healthy) {
    if (!connected_) {
      write_default_log(HEALTH_TARGET, fmt::format("Initial hub connectivity status: {} (api port {}).",
                                                   connectivity_word(healthy), api_port));
    } else {
      write_default_log(HEALTH_TARGET,
                        fmt::format("Hub connectivity changed: {} -> {} (api port {}).", connectivity_word(*connected_),
                                    connectivity_word(healthy), api_port));
    }
    if (!healthy) {
      write_default_log(HEALTH_TARGET,
                        fmt::format("Hub status snapshot while disconnected: {}", status_snapshot(read_hub_status())));
    }
    connected_ = healthy;
  }

  if (healthy) {
    failures_ = 0;
    // The Hub answers, so whatever failure the marker kept has resolved
    // itself; left in place it would keep the watchdog off and the next
    // launch waiting for the user.
    if (start_failed_marker_exists(setup_.paths.data_dir)) {
      clear_start_failed_marker(setup_.paths.data_dir);
      write_default_log(HEALTH_TARGET, "Hub API answers \u2014 cleared the start-failed marker of an earlier start.");
    }
  } else {
    on_unhealthy();
  }
  if (setup_.set_items) {
    setup_.set_items({
        {.id = std::string(TRAY_STATUS),
         .label = std::string(healthy ? STATUS_CONNECTED : STATUS_DISCONNECTED),
         .enabled = std::nullopt},
        {.id = std::string(TRAY_START_HUB), .label = std::nullopt, .enabled = !healthy},
        {.id = std::string(TRAY_STOP_HUB), .label = std::nullopt, .enabled = healthy},
    });
  }
  if (setup_.after_cycle) setup_.after_cycle();
}

bool HealthPoller::watchdog_held() const {
  const fs::path& data_dir = setup_.paths.data_dir;
  // Every gate is asked, not only up to the first closed one, so that each
  // unhealthy cycle costs the same Docker probes whichever gate is closed.
  bool held = setup_.stack_dev || user_stopped_marker_exists(data_dir);
  held = start_failed_marker_exists(data_dir) || held;
  held = !docker_available() || held;
  // A start (the user's, the auto-start, another process's) decides the
  // stack's state while it runs: its containers come and go under it, and
  // a restart or a second start would fight it.
  held = start_in_progress(data_dir) || held;
  // An update replaces the stack, and a stop, restart or the auto-start is
  // under way: either decides the stack's state better than the watchdog.
  return held || HOST_UPDATE_IN_PROGRESS.load() || stack_change_pending();
}

void HealthPoller::on_unhealthy() {
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  if (refund_->exchange(false)) last_action_ = action_before_;
  std::error_code error;
  const bool compose_exists = fs::exists(setup_.paths.compose_file, error);
  // Read every unhealthy cycle, whatever follows: it also clears a stale
  // start-failed marker once the Hub runs again.
  const HubStatus status = read_hub_status();
  if (!compose_exists) return;
  const bool held = watchdog_held();
  // A start that began and ended between two cycles opened its gate too.
  const std::uint64_t began = START_BEGAN_AT_MS.load();
  const bool start_came_and_went = began != start_seen_;
  start_seen_ = began;
  if (held) {
    was_held_ = true;
    return;
  }
  // The cycles counted while a gate held say nothing about the Hub the
  // gate let go (the user's start, a start that ended, Docker back): the
  // count starts again with this cycle.
  if (was_held_ || start_came_and_went) failures_ = 1;
  was_held_ = false;
  if (last_action_ && steady_now() - *last_action_ < WATCHDOG_SPACING) return;
  if (!hub_is_up(status) && failures_ >= WATCHDOG_START_THRESHOLD) {
    write_default_log(
        WATCHDOG_TARGET,
        fmt::format("Hub API unreachable for {} consecutive checks \u2014 auto-starting hub.", failures_));
    action_before_ = last_action_;
    last_action_ = steady_now();
    failures_ = 0;
    // A start refused as a duplicate did nothing: the spacing it took is
    // given back at the next cycle.
    setup_.watchdog->start(setup_.paths, [refund = refund_] { refund->store(true); });
  } else if (hub_is_up(status) && failures_ >= WATCHDOG_RESTART_THRESHOLD && hub_container_runs()) {
    write_default_log(
        WATCHDOG_TARGET,
        fmt::format(
            "Hub API unreachable for {} consecutive checks while container is up \u2014 restarting qz-hub only.",
            failures_));
    last_action_ = steady_now();
    failures_ = 0;
    setup_.watchdog->restart();
  }
}

void start_tray_health_poller(HealthPollerSetup setup) {
  runtime::Runtime& rt = runtime_of(setup);
  auto poller = std::make_shared<HealthPoller>(std::move(setup));
  // Cycles never overlap: the next one is scheduled only when this one ends.
  auto cycle = std::make_shared<std::function<void()>>();
  *cycle = [&rt, poller, weak = std::weak_ptr<std::function<void()>>(cycle)] {
    poller->run_cycle();
    if (auto next = weak.lock()) rt.run_after(waits().tray_poll_period, [next] { (*next)(); });
  };
  // The function holds only a weak pointer to itself; the scheduled copies
  // keep it alive for the life of the process.
  rt.spawn([cycle] { (*cycle)(); });
}

Result<std::string> restart_wedged_container() {
  const std::string name = resolve_container_name(HUB_CONTAINER_NAMES).value_or(std::string(HUB_CONTAINER_NAMES.first));
  write_default_log(WATCHDOG_TARGET,
                    fmt::format("Restarting wedged {} container (API unreachable while Docker reports up).", name));
  const Result<ProcessOutput> run = run_docker({"restart", name});
  if (!run.ok()) return with_context(fmt::format("Failed to restart {}", name), run.error_value());
  if (run->exit_code != 0) return make_error(fmt::format("docker restart {} failed: {}", name, run->stderr_text()));
  return fmt::format("Restarted {}", name);
}

void watchdog_start_task(runtime::Runtime& rt, HubPaths paths, HubStartJob start_hub, std::function<void()> refused) {
  if (!start_hub) start_hub = start_hub_blocking;
  rt.spawn_blocking(
      [paths, start_hub] { return start_hub(paths.compose_file, paths.env_file, paths.data_dir); },
      [refused = std::move(refused)](Result<Result<std::string>> outcome) {
        if (!outcome.ok()) {
          write_default_log(WATCHDOG_TARGET, fmt::format("Watchdog start_hub task panicked: {}", outcome.error()));
        } else if (outcome->ok() && outcome->value() == START_ALREADY_RUNNING) {
          // Another start ran: this one did nothing, and says so.
          write_default_log(WATCHDOG_TARGET, fmt::format("Watchdog start_hub skipped: {}", outcome->value()));
          if (refused) refused();
        } else if (outcome->ok()) {
          write_default_log(WATCHDOG_TARGET, fmt::format("Watchdog start_hub succeeded: {}", outcome->value()));
        } else {
          write_default_log(WATCHDOG_TARGET, fmt::format("Watchdog start_hub failed: {}", outcome->error()));
        }
      });
}

}  // namespace qz
