// Waiting until a container of the stack is really up, and bringing the
// database up alone before the rest of the stack so that its first
// initialisation runs undisturbed. The status readers themselves live in
// docker/container_readers.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view DATABASE_CONTAINER = "qz-hub-db";

// Labels of the readiness messages.
inline constexpr std::string_view DATABASE_LABEL = "Database";
inline constexpr std::string_view QUEUE_LABEL = "Message queue";
inline constexpr std::string_view HUB_LABEL = "Hub";

// Polls the status of each of `names` (one or two, in preference order)
// every waits().readiness_poll until one is exactly "running:healthy".
// Fails with "{label} container exited during startup (status: …)." when
// every container seen has exited or died, and with "Timed out waiting for
// {label} to become healthy (last status: …)." (the status "unknown" when
// none was ever usable) after waits().readiness_timeout. Logs nothing.
//
// A poll that reads nothing usable asks whether the engine answers. Once it
// did not, the wait rides it out (an exited container no longer ends it:
// the engine's restart policy brings it back), and a wait that still ends
// without health fails as ErrorKind::transient: with docker_not_running()
// when the engine is still away at the deadline, else with the time-out.
// Within a start that a stop ends (stack_work.h) it ends at once with
// START_GIVES_UP (transient), its pause between polls cut short.
Status wait_for_healthy(const std::vector<std::string>& names, std::string_view label);

// `compose up -d qz-hub-db`, then the wait for the database's health, logged
// under "hub.start" below `data_dir`. A failure's text ends with the
// view-logs hint.
Status bootstrap_database(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir);

}  // namespace qz
