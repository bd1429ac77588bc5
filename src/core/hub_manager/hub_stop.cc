#include "core/hub_manager/hub_stop.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/docker/docker_access.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/hub_repairs.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_change.h"
#include "core/hub_manager/stack_origin.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/hub_manager/stack_work.h"
#include "core/hub_manager/start_state.h"
#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::string_view kStopTarget = "hub.stop";
constexpr std::string_view kUpdateTarget = "hub.update";

// Why Docker cannot be used, or nothing when it can.
std::optional<std::string> docker_unavailable_detail() {
  const DockerAccess access = docker_info_check();
  if (access.state == DockerAccessState::available) return std::nullopt;
  return access.detail.value_or("Docker daemon is not running.");
}

// A `down` killed at its bound: the engine took the stop no further.
std::string down_timed_out_text() {
  return fmt::format("docker compose down did not finish within {} s.",
                     std::chrono::duration_cast<std::chrono::seconds>(waits().stack_down_limit).count());
}

// What a stop leaves undone beside a stack of another data folder: that
// user's Hub, its apps and its data are theirs to stop.
constexpr std::string_view kLeftRunning =
    "Hub will not stop it or remove its containers and volumes; it can be stopped where it was started.";

// Before the stack goes down: a repair of the watchdog's under way ends
// first (its own calls are bounded), so that nothing it does comes after;
// then a start of this process that began before the stop gives up (it
// does so before its next step, its compose calls cut off, so that what
// is left is at most one bounded engine call, which the repairs' bound
// covers). Logged under `target` when one runs.
void let_repairs_end(StopClaim& claim, const fs::path& data_dir, std::string_view target) {
  const Millis limit = repair_time_limit();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  const std::optional<std::string> still = claim.await_repairs(limit, [&](const std::string& repair) {
    write_log(data_dir, target,
              fmt::format("{} is under way; the stop waits for it to end (at most {} s) before the stack goes down.",
                          repair, seconds));
  });
  if (still) write_log(data_dir, target, fmt::format("{} has not ended; the stop goes on.", *still));
  const bool ended = claim.await_starts(limit, [&] {
    write_log(data_dir, target,
              fmt::format("A start of the Hub is under way; the stop waits for it to give up (at most {} s) before "
                          "the stack goes down.",
                          seconds));
  });
  if (!ended) {
    write_log(data_dir, target,
              "The start of the Hub has not given up yet; the stop goes on, and the start gives up before its next "
              "step.");
  }
}

// This folder's containers hold its volumes until the take-down: marked
// now, volumes made before marks were written stay this folder's once the
// stack is down, before any other folder's start can reach them. Best
// effort and bounded (stack_origin.h): a stop never waits on it for long,
// and never fails for it.
void mark_volumes_before_take_down(const fs::path& compose_file, const fs::path& data_dir, std::string_view target) {
  if (!mark_volumes_this_folder_holds(compose_file, data_dir)) {
    write_log(data_dir, target,
              "Could not mark the stack's volumes as this data folder's before the stop (non-fatal).");
  }
}

}  // namespace

Result<std::string> stop_hub(const fs::path& compose_file, const fs::path& env_file) {
  StackChangeGuard change;
  StopClaim claim;
  const fs::path data_dir = hub_data_dir();
  const bool stack_dev = is_stack_dev_mode();
  // A stop refused below did nothing, and leaves the marker as it found it.
  const bool marker_was_there = user_stopped_marker_exists(data_dir);
  if (!stack_dev) {
    // Recorded before Docker is asked, so that the wish holds even when the
    // engine is down and comes back later on its own.
    (void)write_file_atomic(data_dir / USER_STOPPED_MARKER, USER_STOPPED_CONTENT, 0644);
  }
  IMAGE_PULL_PHASE.store(false);

  if (const std::optional<std::string> detail = docker_unavailable_detail()) {
    std::string text = fmt::format("Docker is not available ({}); Hub is effectively stopped.", *detail);
    write_log(data_dir, kStopTarget, text);
    return text;
  }

  write_log(data_dir, kStopTarget,
            fmt::format("Requested stop via docker compose down{}\ncompose={}\nenv={}",
                        stack_dev ? " (stack-dev mode: user-stopped marker unchanged)" : " (user-stopped marker set)",
                        path_arg(compose_file), path_arg(env_file)));
  if (const std::optional<std::string> other = stack_folder_to_leave(compose_file)) {
    // Not this folder's Hub: nothing of ours was stopped, and a marker left
    // behind would keep this folder's Hub from its next automatic start.
    if (!stack_dev && !marker_was_there) clear_user_stopped_marker(data_dir);
    return logged_failure(data_dir, kStopTarget, foreign_stack_text(*other, kLeftRunning));
  }

  let_repairs_end(claim, data_dir, kStopTarget);
  mark_volumes_before_take_down(compose_file, data_dir, kStopTarget);
  Result<ProcessOutput> run = compose_take_down(compose_file, env_file);
  if (!run.ok()) {
    return logged_failure(data_dir, kStopTarget, with_context("Failed to run docker compose down", run.error_value()));
  }
  const std::string summary = child_output_summary(run->stdout_text(), run->stderr_text());
  if (run->timed_out) return logged_failure(data_dir, kStopTarget, down_timed_out_text());
  if (!run->success()) {
    const std::string message = summary.empty()
                                    ? fmt::format("docker compose down failed with exit code {}.", exit_code_text(*run))
                                    : fmt::format("docker compose down failed. {}", summary);
    return logged_failure(data_dir, kStopTarget, message);
  }
  write_log(data_dir, kStopTarget,
            summary.empty() ? std::string("docker compose down succeeded.")
                            : fmt::format("docker compose down succeeded. {}", summary));
  return std::string(HUB_STOPPED);
}

Result<std::string> stop_hub_for_update(const fs::path& compose_file, const fs::path& env_file) {
  StackChangeGuard change;
  StopClaim claim;
  const fs::path data_dir = hub_data_dir();

  if (const std::optional<std::string> detail = docker_unavailable_detail()) {
    std::string text = fmt::format("Docker is not available ({}); Hub is effectively stopped for update.", *detail);
    write_log(data_dir, kUpdateTarget, text);
    return text;
  }

  write_log(data_dir, kUpdateTarget,
            fmt::format("Stopping stack for update\ncompose={}\nenv={}", path_arg(compose_file), path_arg(env_file)));
  if (const std::optional<std::string> other = stack_folder_to_leave(compose_file)) {
    return make_error(foreign_stack_text(*other, kLeftRunning));
  }

  let_repairs_end(claim, data_dir, kUpdateTarget);
  mark_volumes_before_take_down(compose_file, data_dir, kUpdateTarget);
  Result<ProcessOutput> run = compose_take_down(compose_file, env_file);
  if (!run.ok()) return with_context("Failed to run docker compose down", run.error_value());
  if (run->timed_out) return make_error(down_timed_out_text());
  if (!run->success()) {
    return make_error(
        fmt::format("docker compose down failed. {}", child_output_summary(run->stdout_text(), run->stderr_text())));
  }
  return std::string(HUB_STOPPED_FOR_UPDATE);
}

}  // namespace qz
