#include "app/health_poller.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_access.h"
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
#include "core/util/text.h"

namespace qz {
namespace {

constexpr const char* HEALTH_TARGET = "tray.health";
constexpr const char* WATCHDOG_TARGET = "tray.watchdog";
// The Hub's own port when API_PORT points elsewhere (an older stack).
constexpr std::uint16_t FALLBACK_PORT = 5004;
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

// The Hub container as restart_wedged_container names it, and its state;
// no state when neither name exists (or the engine could not say).
struct HubContainer {
  std::string name;
  std::optional<std::string> state;
};

HubContainer read_hub_container() {
  const std::optional<std::string> name = resolve_container_name(HUB_CONTAINER_NAMES);
  if (!name) return {std::string(HUB_CONTAINER_NAMES.first), std::nullopt};
  return {*name, container_state_of(inspect_status_health(*name))};
}

// "Starting" covers every state that is neither stopped nor running: of
// those, a dead container (and one found gone or stopped since the status
// was read) is as down as a stopped one, and the start is its repair.
bool counts_as_down(const std::optional<std::string>& state) {
  return !state || *state == "dead" || *state == "exited" || *state == "created";
}

// Why a container that is up but does not answer is left alone.
std::string left_to_the_engine(std::uint32_t failures, const HubContainer& hub) {
  if (hub.state == "restarting") {
    return fmt::format(
        "Hub API unreachable for {} consecutive checks while Docker restarts the {} container by its restart "
        "policy \u2014 left to Docker; the hub is started if it keeps failing or stops.",
        failures, hub.name);
  }
  if (hub.state == "removing") {
    return fmt::format(
        "Hub API unreachable for {} consecutive checks while Docker removes the {} container \u2014 left until "
        "the removal ends; the hub is started once it is gone.",
        failures, hub.name);
  }
  return fmt::format(
      "Hub API unreachable for {} consecutive checks while the {} container is {} \u2014 left as it is; the "
      "watchdog has no repair for that state.",
      failures, hub.name, hub.state.value_or("unknown"));
}

// GET base + "/api/health/live", then base + "/api/health": true at the
// first 2xx answer. Each request is bounded by 5 s to connect and 5 s in
// all, and never goes through a proxy.
bool check_hub_health(const std::string& base) {
  for (const char* path : {"/api/health/live", "/api/health"})
    if (answers_healthy(base + path)) return true;
  return false;
}

// The watchdog's gates that may close between its look and its action,
// asked again by the action under the start lock: there no start can begin,
// and one that began and ended since the look (last_start_began_ms moved)
// made the stack the look saw. The in-process start flag is not asked: the
// watchdog's own start holds it while it asks, and another start of this
// process meets the lock and does nothing.
RepairGates gates_again(const HubPaths& paths, bool stack_dev, std::uint64_t began) {
  return [data_dir = paths.data_dir, stack_dev, began]() -> std::optional<std::string> {
    if (stack_dev) return "The stack is managed outside this app (stack-dev mode).";
    if (user_stopped_marker_exists(data_dir)) return "The user stopped the Hub.";
    if (start_failed_marker_exists(data_dir)) return "An earlier start failed and waits for the user.";
    if (launch_refusal()) return "The launch found another data folder's stack on the engine.";
    if (HOST_UPDATE_IN_PROGRESS.load()) return "A desktop update is under way.";
    if (stack_change_pending()) return "A stop, restart or the auto-start is under way.";
    if (last_start_began_ms(data_dir) != began) return "A Hub start began since the watchdog looked.";
    if (!docker_available()) return "Docker is not available.";
    return std::nullopt;
  };
}

// What the watchdog's action is called in its log lines.
std::string_view outcome_word(RepairOutcome::Kind kind) {
  switch (kind) {
    case RepairOutcome::Kind::done:
      return "succeeded";
    case RepairOutcome::Kind::skipped:
      return "skipped";
    case RepairOutcome::Kind::failed:
      break;
  }
  return "failed";
}

}  // namespace

HealthPoller::HealthPoller(HealthPollerSetup setup)
    : setup_(std::move(setup)), start_seen_(last_start_began_ms(setup_.paths.data_dir)) {
  if (!setup_.check_health) setup_.check_health = check_hub_health;
  if (!setup_.watchdog) {
    runtime::Runtime* rt = &runtime_of(setup_);
    const HubPaths paths = setup_.paths;
    setup_.watchdog = WatchdogActions{
        .start =
            [rt](const HubPaths& given, RepairGates gates, WatchdogEnded ended) {
              watchdog_start_task(*rt, given, std::move(gates), nullptr, std::move(ended));
            },
        .restart =
            [rt, paths](RepairGates gates, WatchdogEnded ended) {
              watchdog_container_task(*rt, HubRepair::restart, paths, std::move(gates), std::move(ended));
            },
        .unpause =
            [rt, paths](RepairGates gates, WatchdogEnded ended) {
              watchdog_container_task(*rt, HubRepair::unpause, paths, std::move(gates), std::move(ended));
            }};
  }
  action_stamp_ = start_seen_;
}

void HealthPoller::run_cycle() {
  const std::uint16_t api_port = read_api_port(setup_.paths.env_file);
  // What answers is the Hub only where the stack's Hub container publishes
  // that port: another local program may hold it once the Hub has stopped.
  // One engine call a cycle, asked whatever answers, so that the record the
  // window's admission and its following read is never older than a cycle.
  // What a listing that did not answer leaves standing, and for whom, is
  // own_hub.h's decision.
  const std::optional<OwnHubListing> own = setup_.stack_dev ? std::nullopt : std::optional(ask_own_hub_ports());
  // The probes go to 127.0.0.1, where the Hub's container publishes the
  // port: "localhost" may be ::1 first, where an engine that publishes on
  // IPv4 alone leaves the port to any other program. A probe voids nothing:
  // an unhealthy answer is the Hub's as much as anyone's, and only the
  // kernel can tell who holds the port (own_hub.h).
  const auto answer_at = [&](std::uint16_t port) {
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    if (!own) {
      const bool answers = setup_.check_health(base);
      return OwnHubVerdict{.native_commands = answers,
                           .hand_over = answers,
                           .connected = answers,
                           .clears_marker = answers,
                           .count = answers ? HubCount::healthy : HubCount::unhealthy};
    }
    return own_hub_verdict(port, "127.0.0.1", *own, setup_.check_health(base));
  };
  OwnHubVerdict verdict = answer_at(api_port);
  if (!verdict.connected) {
    const OwnHubVerdict fallback = answer_at(FALLBACK_PORT);
    if (fallback.connected) verdict = fallback;
  }
  // A cycle whose own listing did not answer counts neither way and leaves
  // the marker (decide_own_hub); the tray shows what the decision allows.
  const bool healthy = verdict.connected;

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

  if (verdict.count == HubCount::healthy) {
    failures_ = 0;
    left_logged_.reset();
    if (own && setup_.own_hub_answers) setup_.own_hub_answers();
  } else if (verdict.count == HubCount::unhealthy) {
    on_unhealthy();
  }
  // The Hub answers, so whatever failure the marker kept has resolved
  // itself; left in place it would keep the watchdog off and the next
  // launch waiting for the user.
  if (verdict.clears_marker && start_failed_marker_exists(setup_.paths.data_dir)) {
    clear_start_failed_marker(setup_.paths.data_dir);
    write_default_log(HEALTH_TARGET, "Hub API answers \u2014 cleared the start-failed marker of an earlier start.");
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
  // Beside another data folder's stack a start is refused: the launch's
  // refusal waits for the user as a failed start's marker does.
  held = launch_refusal().has_value() || held;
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
  // Setup is still preparing the data folder, and the auto-start is not
  // decided yet: a start now would run beside both.
  if (setup_.setup_returned && !setup_.setup_returned()) return;
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  if (own_->refused.exchange(false)) last_action_ = action_before_;
  std::error_code error;
  const bool compose_exists = fs::exists(setup_.paths.compose_file, error);
  // Read every unhealthy cycle, whatever follows: it also clears a stale
  // start-failed marker once the Hub runs again.
  const HubStatus status = read_hub_status();
  if (!compose_exists) return;
  // Read before the gates: a start that begins after this read is still in
  // progress when the gates look, so none is taken for one that came and
  // went.
  const std::uint64_t began = last_start_began_ms(setup_.paths.data_dir);
  if (watchdog_held()) {
    was_held_ = true;
    return;
  }
  // The cycles counted while a gate held, or before a start that began and
  // ended between two cycles, say nothing about the Hub the gate let go
  // (the user's start, a start that ended, Docker back): the count starts
  // again with this cycle.
  const bool start_came_and_went = began != start_seen_;
  start_seen_ = began;
  if (was_held_ || start_came_and_went) failures_ = 1;
  was_held_ = false;
  // A start that began after the watchdog's last action and is not its own
  // made the stack the watchdog now sees: the spacing of that action has
  // nothing left to space.
  if (!own_->running.load()) {
    action_stamp_ = std::max(action_stamp_, own_->ended_at_stamp.load());
    if (began > action_stamp_) last_action_.reset();
  }
  const bool spaced = last_action_ && steady_now() - *last_action_ < WATCHDOG_SPACING;
  if (failures_ < WATCHDOG_START_THRESHOLD) return;

  std::optional<HubContainer> hub;
  if (hub_is_up(status)) hub = read_hub_container();
  const bool down = !hub || counts_as_down(hub->state);
  if (!down && failures_ < WATCHDOG_RESTART_THRESHOLD) return;
  if (!down && hub->state != "running" && hub->state != "paused") {
    // Restarting or removing: the engine is at work on the container, and a
    // restart or a start of the watchdog's would only fight it. Said once,
    // so that the log tells why the Hub stays down.
    if (left_logged_ != hub->state) {
      write_default_log(WATCHDOG_TARGET, left_to_the_engine(failures_, *hub));
      left_logged_ = hub->state;
    }
    return;
  }
  const bool paused = !down && hub->state == "paused";
  if (spaced) {
    // Said once per hold: without it the Hub stays down for minutes with
    // nothing in the log to say why, or until when.
    if (held_back_logged_ != last_action_) {
      held_back_logged_ = last_action_;
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(steady_now() - *last_action_);
      const std::string what = down     ? std::string("auto-starting the hub")
                               : paused ? fmt::format("unpausing the {} container", hub->name)
                                        : fmt::format("restarting the {} container", hub->name);
      write_default_log(
          WATCHDOG_TARGET,
          fmt::format("Hub API unreachable for {} consecutive checks \u2014 {} is held back: the "
                      "watchdog acted {} s ago and waits {} s between actions; it acts in about {} s "
                      "unless the Hub answers first.",
                      failures_, what, since.count(), WATCHDOG_SPACING.count(), (WATCHDOG_SPACING - since).count()));
    }
    return;
  }

  RepairGates gates = gates_again(setup_.paths, setup_.stack_dev, began);
  // An action that did nothing gives its spacing back at the next cycle.
  WatchdogEnded ended = [own = own_](bool did_nothing) {
    if (did_nothing) own->refused.store(true);
  };
  action_before_ = last_action_;
  last_action_ = steady_now();
  action_stamp_ = began;
  left_logged_.reset();
  if (down) {
    write_default_log(
        WATCHDOG_TARGET,
        fmt::format("Hub API unreachable for {} consecutive checks \u2014 auto-starting hub.", failures_));
    failures_ = 0;
    own_->running.store(true);
    setup_.watchdog->start(setup_.paths, std::move(gates),
                           [own = own_, data_dir = setup_.paths.data_dir](bool did_nothing) {
                             // What a start left is the watchdog's own only when it
                             // ran: one that did nothing met another's, which the
                             // next cycles must see as such.
                             if (did_nothing)
                               own->refused.store(true);
                             else
                               own->ended_at_stamp.store(last_start_began_ms(data_dir));
                             own->running.store(false);
                           });
    return;
  }
  write_default_log(WATCHDOG_TARGET,
                    paused
                        ? fmt::format("Hub API unreachable for {} consecutive checks while the {} container is paused "
                                      "\u2014 unpausing it.",
                                      failures_, hub->name)
                        : fmt::format("Hub API unreachable for {} consecutive checks while container is up \u2014 "
                                      "restarting qz-hub only.",
                                      failures_));
  failures_ = 0;
  paused ? setup_.watchdog->unpause(std::move(gates), std::move(ended))
         : setup_.watchdog->restart(std::move(gates), std::move(ended));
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

void watchdog_start_task(runtime::Runtime& rt, HubPaths paths, RepairGates gates, StartSequence sequence,
                         WatchdogEnded ended) {
  rt.spawn_blocking(
      [paths = std::move(paths), gates = std::move(gates), sequence = std::move(sequence)] {
        return watchdog_start_hub(paths, gates, sequence);
      },
      [ended = std::move(ended)](Result<RepairOutcome> outcome) {
        if (!outcome.ok()) {
          write_default_log(WATCHDOG_TARGET, fmt::format("Watchdog start_hub task panicked: {}", outcome.error()));
        } else {
          write_default_log(WATCHDOG_TARGET,
                            fmt::format("Watchdog start_hub {}: {}", outcome_word(outcome->kind), outcome->text));
        }
        if (ended) ended(outcome.ok() && outcome->kind == RepairOutcome::Kind::skipped);
      });
}

void watchdog_container_task(runtime::Runtime& rt, HubRepair repair, HubPaths paths, RepairGates gates,
                             WatchdogEnded ended) {
  const char* what = repair == HubRepair::restart ? "restart" : "unpause";
  rt.spawn_blocking([repair, paths = std::move(paths),
                     gates = std::move(gates)] { return repair_hub_container(repair, paths, gates); },
                    [what, ended = std::move(ended)](Result<RepairOutcome> outcome) {
                      if (!outcome.ok()) {
                        write_default_log(WATCHDOG_TARGET, fmt::format("Watchdog container {} task panicked: {}", what,
                                                                       outcome.error()));
                      } else {
                        write_default_log(WATCHDOG_TARGET, fmt::format("Watchdog container {} {}: {}", what,
                                                                       outcome_word(outcome->kind), outcome->text));
                      }
                      if (ended) ended(outcome.ok() && outcome->kind == RepairOutcome::Kind::skipped);
                    });
}

}  // namespace qz
