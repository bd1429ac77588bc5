// The tray's health poller and its watchdog. Every cycle asks the Hub API on
// 127.0.0.1 whether it answers, and the engine once whether the stack's Hub
// container publishes the port that answered there (own_hub.h; not in
// stack-dev mode): what answers elsewhere is another program, never the
// Hub. It shows the outcome in the tray's status line and enables Start Hub
// or Stop Hub to match; only the Hub's own answer clears a stale
// start-failed marker. A cycle whose own listing did not answer (the call
// failed or timed out) counts neither for nor against the Hub and leaves
// the marker as it is; the tray says Connected then only while the engine's
// last definite answer stands for the port (own_hub.h). When the API has
// been unreachable for several cycles in a row and nothing says the Hub
// should stay down, the watchdog starts the stack (the Hub is down) or
// restarts only the Hub container (it is up but its API does not answer;
// a paused one is unpaused), never more often than once every 300 s unless
// a start of someone else's came in between.
//
// Logs under "tray.health" and "tray.watchdog" in the Hub data folder's log
// and never fails: unreachable APIs, failing Docker calls and menu updates
// only shape a cycle's outcome. GTK-free: the menu is reached through a
// callback. A HealthPoller's cycles run one at a time (the poller task);
// the watchdog's work runs as separate tasks the poller does not wait for.
//
// The HealthPoller class and the watchdog's tasks are public for its tests
// alone; the program reaches them through start_tray_health_poller. The
// repairs themselves are the stack's (hub_manager/hub_repairs.h): this file
// only decides when and runs them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray_menu.h"
#include "core/hub_manager/hub_repairs.h"
#include "core/platform/paths.h"
#include "core/runtime/runtime.h"
#include "core/util/result.h"
#include "core/util/timing.h"
#include "shell/shell.h"

namespace qz {

inline constexpr std::string_view STATUS_CONNECTED = "Status: Connected \u2713";
inline constexpr std::string_view STATUS_DISCONNECTED = "Status: Disconnected \u2717";
// Unhealthy cycles in a row before the watchdog acts.
inline constexpr std::uint32_t WATCHDOG_START_THRESHOLD = 3;    // the Hub is down
inline constexpr std::uint32_t WATCHDOG_RESTART_THRESHOLD = 6;  // its container is up
inline constexpr std::chrono::seconds WATCHDOG_SPACING{300};

// What the watchdog does when it acts; the poller waits for none of them.
// Each is handed the watchdog's gates to ask again once it holds the start
// lock (hub_repairs.h), and calls `ended` (from any thread) once it has
// returned, with true when it did nothing (a duplicate of a start already
// running, a gate closed in between, the container no longer in the state
// it acts on): the spacing it took is given back. `start` brings the stack
// up, `restart` restarts the Hub container, `unpause` resumes a paused one.
using WatchdogEnded = std::function<void(bool did_nothing)>;
struct WatchdogActions {
  std::function<void(const HubPaths& paths, RepairGates gates, WatchdogEnded ended)> start;
  std::function<void(RepairGates gates, WatchdogEnded ended)> restart;
  std::function<void(RepairGates gates, WatchdogEnded ended)> unpause;
};

struct HealthPollerSetup {
  // The paths the setup step resolved (stack-dev overrides included).
  HubPaths paths;
  bool stack_dev = false;
  // The tray's items; shell::set_tray_items in the application. Written
  // every cycle, changed or not.
  std::function<void(const std::vector<shell::TrayItemUpdate>&)> set_items;
  // Whether the Hub API answers healthy at a base address; none: a GET of
  // base + "/api/health/live", then of base + "/api/health", healthy at the
  // first 2xx answer.
  std::function<bool(const std::string& base)> check_health = nullptr;
  // None: watchdog_start_task and watchdog_container_task, on the runtime.
  std::optional<WatchdogActions> watchdog = std::nullopt;
  // Where the poller and the watchdog's tasks run; none:
  // runtime::app_runtime().
  runtime::Runtime* runtime = nullptr;
  // Called at the end of every cycle, on the poller's task: a start in
  // another process may have moved the API port. None: nothing.
  std::function<void()> after_cycle = nullptr;
  // Whether the launch's setup has returned (the gate of the tray's Hub
  // items). Until it has, the data folder is being prepared and the
  // auto-start has not been decided: the watchdog counts nothing and acts on
  // nothing. None: setup has returned.
  std::function<bool()> setup_returned = nullptr;
  // Called, on the poller's task, at each cycle that finds this folder's
  // own Hub answering (not in stack-dev mode, nor where the engine gave no
  // answer): its containers hold the stack's volumes then. The application
  // marks the volumes as this folder's there
  // (mark_volumes_this_folder_holds_soon). Must not wait. None: nothing.
  std::function<void()> own_hub_answers = nullptr;
};

// The state of one poller: connectivity, the count of unhealthy cycles and
// the instant of the watchdog's last action (steady_now()).
//
// Before the launch's setup has returned, the poller only shows the answer:
// nothing is counted and the watchdog does nothing. Then the gates that
// hold the watchdog: stack-dev mode, the user-stopped and start-failed
// markers, Docker not available, a start in progress (this process's or
// another's: start_in_progress), an update, a stack change under way; and
// the 300 s spacing. The count of unhealthy cycles goes on while a gate
// holds, but when one lets go (the user started the Hub, a start ended,
// Docker came back), or a start began and ended between two cycles (in
// this process or another: last_start_began_ms), it starts again from that
// cycle: what was counted before said nothing about the Hub now. The
// spacing is no such gate: when it ends, a count at its threshold acts at
// once (while it holds a repair back, one line of the log says what, and
// when the watchdog will act); and a start that is not the watchdog's own (the user's, in this
// process or another) ends it, since the watchdog's earlier action says
// nothing about the stack that start made.
//
// When the Hub is up ("Starting" or "Running"), the state of its container
// decides: dead, exited, created or gone counts as down (a dead container
// is removed by the start); running is restarted and paused is unpaused at
// the restart threshold; one that the engine restarts by its policy or is
// removing is left to the engine, said once in the log.
class HealthPoller {
 public:
  explicit HealthPoller(HealthPollerSetup setup);

  // One cycle: the probe, the log of a change, the menu, the watchdog.
  void run_cycle();

  std::uint32_t consecutive_failures() const { return failures_; }

 private:
  void on_unhealthy();
  // A gate other than the spacing holds the watchdog.
  bool watchdog_held() const;

  // Told by the watchdog's own start task, from its thread.
  struct OwnStart {
    std::atomic<bool> running{false};
    std::atomic<bool> refused{false};
    // last_start_began_ms once it ended: what its start left there.
    std::atomic<std::uint64_t> ended_at_stamp{0};
  };

  HealthPollerSetup setup_;
  std::optional<bool> connected_;
  std::uint32_t failures_ = 0;
  std::optional<SteadyTime> last_action_;
  // last_action_ before the last start, restored when that start is refused.
  std::optional<SteadyTime> action_before_;
  std::shared_ptr<OwnStart> own_ = std::make_shared<OwnStart>();
  bool was_held_ = false;
  // last_start_began_ms as the last open cycle read it.
  std::uint64_t start_seen_ = 0;
  // The latest start the watchdog's last action accounts for: its own, or
  // the last one before it acted. A later one is another's.
  std::uint64_t action_stamp_ = 0;
  // The container state already logged as left to the engine.
  std::optional<std::string> left_logged_;
  // The last action whose spacing was logged as holding a repair back.
  std::optional<SteadyTime> held_back_logged_;
};

// Starts the poller on the runtime: a cycle, then waits().tray_poll_period
// of sleep, until the process ends.
void start_tray_health_poller(HealthPollerSetup setup);

// The watchdog's start task: watchdog_start_hub (`sequence`: its body, none:
// compose_up) as one blocking job, its outcome logged: succeeded, failed,
// skipped (a duplicate, or a gate closed in between) or panicked. `ended`
// is called once the job has returned, with true when it was skipped.
void watchdog_start_task(runtime::Runtime& rt, HubPaths paths, RepairGates gates, StartSequence sequence = nullptr,
                         WatchdogEnded ended = nullptr);

// The watchdog's restart or unpause task: repair_hub_container as one
// blocking job, its outcome logged ("Watchdog container restart
// succeeded: …", "… failed: …", "… skipped: …", "… task panicked: …");
// `ended` as for the start.
void watchdog_container_task(runtime::Runtime& rt, HubRepair repair, HubPaths paths, RepairGates gates,
                             WatchdogEnded ended = nullptr);

}  // namespace qz
