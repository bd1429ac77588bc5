#include "core/hub_manager/hub_repairs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_cli.h"
#include "core/hub_manager/compose_up.h"
#include "core/hub_manager/stack_origin.h"
#include "core/hub_manager/stack_work.h"
#include "core/hub_manager/start_lock.h"
#include "core/log/logging.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::string_view kTarget = "tray.watchdog";

// What one repair does: the Docker verb, the state the container must
// still be in, and its words.
struct RepairKind {
  const char* verb;
  const char* state;
  const char* done;  // "Restarted {name}"
  const char* gerund;
  const char* announce;  // logged before the call
  // A restart waits for the container to stop (its grace time) and start
  // again; an unpause is one quick engine call. An engine that never
  // answers must not hold the start lock, and so every start, for ever.
  Millis Waits::*limit;
};

const RepairKind& kind_of(HubRepair repair) {
  static const RepairKind restart{"restart",
                                  "running",
                                  "Restarted",
                                  "restart",
                                  "Restarting wedged {} container (API unreachable while Docker reports up).",
                                  &Waits::stack_down_limit};
  static const RepairKind unpause{"unpause",
                                  "paused",
                                  "Unpaused",
                                  "unpause",
                                  "Unpausing paused {} container (API unreachable while Docker reports it paused).",
                                  &Waits::docker_probe_limit};
  return repair == HubRepair::restart ? restart : unpause;
}

constexpr std::string_view kStopUnderWay = "A stop of the Hub is under way; the watchdog leaves the stack to it.";

RepairOutcome skipped(std::string text) { return {RepairOutcome::Kind::skipped, std::move(text)}; }
RepairOutcome failed(std::string text) { return {RepairOutcome::Kind::failed, std::move(text)}; }

std::string whole_seconds(Millis limit) { return fmt::format("{} s", (limit.count() + 999) / 1000); }

// One bounded Docker call on the Hub container: empty when it succeeded,
// else the error, worded for `verb`.
std::optional<std::string> run_on_container(const char* verb, const char* gerund, const std::string& name,
                                            Millis limit) {
  const Result<ProcessOutput> run = run_docker_command(docker_cli(), {verb, name}, {.time_limit = limit});
  if (!run.ok()) return fmt::format("Failed to {} {}: {}", gerund, name, run.error());
  if (run->timed_out) return fmt::format("docker {} {} did not finish within {}", verb, name, whole_seconds(limit));
  // The engine's words as it gave them.
  if (run->exit_code != 0) return fmt::format("docker {} {} failed: {}", verb, name, run->stderr_text());
  return std::nullopt;
}

// Why the lock keeps the repair out, or none once it holds it. A lock file
// that cannot be used is a failure; a holder is a reason to wait.
std::optional<RepairOutcome> lock_refusal(const StartLock& lock, const fs::path& data_dir) {
  switch (lock.outcome()) {
    case StartLock::Outcome::held:
      return std::nullopt;
    case StartLock::Outcome::busy:
      return skipped("A Hub start is under way; the watchdog leaves the stack to it.");
    case StartLock::Outcome::refused:
      return skipped(fmt::format("Another program holds the start lock {}.", display_path(data_dir / START_LOCK_FILE)));
    case StartLock::Outcome::unavailable:
      break;
  }
  return failed(lock.error());
}

std::string foreign_stack_reason(const std::string& folder) {
  return fmt::format(
      "The Hub stack on this Docker engine was made from another data folder ({}); the watchdog leaves it alone.",
      folder);
}

// The dead Hub container removed, logged; anything else is left. Under the
// start's lock.
void remove_dead_hub_container(const HubPaths& paths) {
  const std::optional<std::string> name = resolve_container_name(HUB_CONTAINER_NAMES);
  if (!name || container_state_of(inspect_status_health(*name)) != "dead") return;
  if (const std::optional<std::string> other = foreign_stack_folder(paths.compose_file)) {
    write_log(paths.data_dir, kTarget, foreign_stack_reason(*other));
    return;
  }
  write_log(paths.data_dir, kTarget, fmt::format("Removing dead {} container before starting the hub.", *name));
  const Result<ProcessOutput> run =
      run_docker_command(docker_cli(), {"rm", "-f", "-v", *name}, {.time_limit = waits().stack_down_limit});
  if (!run.ok()) {
    write_log(paths.data_dir, kTarget, fmt::format("Failed to remove dead {}: {}", *name, run.error()));
  } else if (run->timed_out) {
    write_log(paths.data_dir, kTarget,
              fmt::format("docker rm {} did not finish within {}", *name, whole_seconds(waits().stack_down_limit)));
  } else if (run->exit_code != 0) {
    write_log(paths.data_dir, kTarget,
              fmt::format("docker rm {} failed: {}", *name, trimmed_string(run->stderr_text())));
  }
}

}  // namespace

Millis repair_time_limit() {
  // Its look at the engine (the gates' access check, up to three inspects
  // and the stack's listing), then the longest of its calls.
  const Waits& w = waits();
  return w.docker_access_check_limit + 4 * w.docker_probe_limit + std::max(w.stack_down_limit, w.docker_probe_limit);
}

RepairOutcome repair_hub_container(HubRepair repair, const HubPaths& paths, const RepairGates& gates) {
  const RepairKind& kind = kind_of(repair);
  const StartLock lock(paths.data_dir);
  if (std::optional<RepairOutcome> refusal = lock_refusal(lock, paths.data_dir)) return *refusal;
  // A stop that began first takes the stack down; one that begins from here
  // on waits for this repair to end, or makes it give way before its call.
  const RepairClaim claim(fmt::format("The watchdog's {} of the Hub container", kind.gerund));
  if (!claim.admitted()) return skipped(std::string(kStopUnderWay));
  if (gates) {
    if (std::optional<std::string> reason = gates()) return skipped(std::move(*reason));
  }
  // Read again: what the watchdog saw may have changed since (a stop, the
  // engine's own restart, a container removed).
  const std::optional<std::string> name = resolve_container_name(HUB_CONTAINER_NAMES);
  if (!name) return skipped(fmt::format("No Hub container is there any more to {}.", kind.gerund));
  const std::optional<std::string> state = container_state_of(inspect_status_health(*name));
  if (state != kind.state) {
    return skipped(fmt::format("The {} container is {} now, not {}.", *name, state.value_or("unknown"), kind.state));
  }
  if (const std::optional<std::string> other = foreign_stack_folder(paths.compose_file)) {
    return skipped(foreign_stack_reason(*other));
  }
  if (stop_under_way()) return skipped(std::string(kStopUnderWay));
  write_log(paths.data_dir, kTarget, fmt::format(fmt::runtime(kind.announce), *name));
  if (std::optional<std::string> error = run_on_container(kind.verb, kind.gerund, *name, waits().*kind.limit)) {
    return failed(std::move(*error));
  }
  return {RepairOutcome::Kind::done, fmt::format("{} {}", kind.done, *name)};
}

RepairOutcome watchdog_start_hub(const HubPaths& paths, const RepairGates& gates, const StartSequence& sequence) {
  const StartSequence body = sequence ? sequence : StartSequence(compose_up);
  // A repair as the restart is, claimed once the start holds the lock (a
  // holder met before is named for what it is): none begins once a stop
  // has, and a stop that begins waits for this one, which gives up before
  // its next step.
  std::optional<RepairClaim> claim;
  const StartAdmission admit = [&]() -> std::optional<std::string> {
    claim.emplace("The watchdog's start of the Hub");
    if (!claim->admitted()) return std::string(kStopUnderWay);
    return gates ? gates() : std::nullopt;
  };
  const AdmittedStart start = start_hub_admitted(
      admit,
      [&](const fs::path& compose, const fs::path& env, const fs::path& data) {
        remove_dead_hub_container(paths);
        return body(compose, env, data);
      },
      paths.compose_file, paths.env_file, paths.data_dir);
  switch (start.kind) {
    case AdmittedStart::Kind::duplicate:
    case AdmittedStart::Kind::held_back:
      return skipped(start.outcome.value());
    case AdmittedStart::Kind::given_up:
      return skipped(start.outcome.error());
    case AdmittedStart::Kind::ran:
      break;
  }
  if (start.outcome.ok()) return {RepairOutcome::Kind::done, start.outcome.value()};
  return failed(start.outcome.error());
}

}  // namespace qz
