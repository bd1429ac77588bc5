#include "core/hub_manager/readiness.h"

#include <fmt/format.h>

#include "core/docker/container_readers.h"
#include "core/docker/docker_access.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/compose_up.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/hub_manager/stack_work.h"
#include "core/log/logging.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {

Status wait_for_healthy(const std::vector<std::string>& names, std::string_view label) {
  const SteadyTime deadline = steady_now() + waits().readiness_timeout;
  std::string last_status;
  // The engine stopped answering at some poll of this wait. The containers
  // it killed come back by their restart policy when it returns, so the
  // wait goes on; but a wait that ends without health is then the engine's
  // failure, not the stack's, and must not be kept as one that waits for
  // the user.
  bool engine_lost = false;
  for (;;) {
    // A start that a stop ends waits no longer for what the stop takes down.
    if (start_must_give_up()) return make_error(std::string(START_GIVES_UP), ErrorKind::transient);
    if (steady_now() >= deadline) {
      if (engine_lost && !docker_available())
        return make_error(std::string(docker_not_running()), ErrorKind::transient);
      return make_error(fmt::format("Timed out waiting for {} to become healthy (last status: {}).", label,
                                    last_status.empty() ? std::string_view("unknown") : last_status),
                        engine_lost ? ErrorKind::transient : ErrorKind::other);
    }
    std::vector<std::string> statuses;
    statuses.reserve(names.size());
    for (const std::string& name : names) statuses.push_back(inspect_status_health(name));

    bool starting = false;
    bool stopped = false;
    bool usable = false;
    std::string poll_status;
    for (const std::string& status : statuses) {
      if (!status_text_usable(status)) continue;
      usable = true;
      if (status == "running:healthy") return ok_status();
      const std::string_view state = std::string_view(status).substr(0, status.find(':'));
      if (state == "dead" || state == "exited") {
        stopped = true;
      } else {
        starting = true;
      }
      poll_status = status;
    }
    if (!usable && !docker_available()) engine_lost = true;
    // A stopped legacy container must not end the wait while the current
    // one is still coming up, so only a poll that saw nothing but stopped
    // containers fails; after the engine came back, its restart policy
    // brings back what its stop left exited.
    if (stopped && !starting && !engine_lost) {
      return make_error(fmt::format("{} container exited during startup (status: {}).", label, poll_status));
    }
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
      if (status_text_usable(*it)) {
        last_status = *it;
        break;
      }
    }
    (void)pause_unless_start_gives_up(waits().readiness_poll);
  }
}

Status bootstrap_database(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir) {
  const auto fail = [&](const std::string& text) -> Status {
    return logged_failure(data_dir, "hub.start", text, compose_failure_kind(text));
  };
  write_log(data_dir, "hub.start",
            "Starting database service first to ensure initialization before full stack startup.");
  Result<ProcessOutput> run =
      run_compose(compose_command(compose_file, env_file, {"up", "-d", std::string(DATABASE_CONTAINER)}));
  // A call a stop cut off failed for the stop, not for the database.
  if (Status on = start_goes_on(data_dir); !on) return on;
  if (!run.ok()) return fail(fmt::format("Failed to start database service: {}", run.error()));
  if (!run->success()) {
    const std::string summary = child_output_summary(run->stdout_text(), run->stderr_text());
    return fail(summary.empty() ? fmt::format("Database bootstrap failed with exit code {}.", exit_code_text(*run))
                                : fmt::format("Database bootstrap failed. {}", summary));
  }
  write_log(data_dir, "hub.start", "Database bootstrap command succeeded. Waiting for qz-hub-db health.");
  if (Status healthy = wait_for_healthy({std::string(DATABASE_CONTAINER)}, DATABASE_LABEL); !healthy.ok()) {
    if (Status on = start_goes_on(data_dir); !on) return on;
    // The wait's kind stays: a wait that lost the engine is transient.
    const std::string text = fmt::format("Database did not become healthy after bootstrap: {}", healthy.error());
    return logged_failure(data_dir, "hub.start", text,
                          healthy.kind() == ErrorKind::transient ? ErrorKind::transient : compose_failure_kind(text));
  }
  return ok_status();
}

}  // namespace qz
