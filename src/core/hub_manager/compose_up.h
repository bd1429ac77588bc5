// The body of every start of the Hub stack: choose the engine, refuse a
// second copy of the stack, check Docker and its versions, refresh every file
// the stack mounts, decide whether the configuration changed, prepare the
// host, bring the database and broker up first, run `compose up -d` with up
// to three attempts and a repair between them, and wait for the Hub to be
// healthy. Everything is logged under "hub.start" in the data folder's log.
//
// Only start_hub (hub_start.h) calls compose_up: it guarantees that no two
// run at once. A stop that begins meanwhile (stack_work.h) ends it before
// its next step or attempt, cuts its compose calls and pauses short, and it
// fails with START_GIVES_UP (transient), logged once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/docker/docker_engine.h"
#include "core/platform/host_platform.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

inline constexpr std::string_view HUB_STARTED = "Hub started successfully";
// A start that finds no engine says so in these words (the start page and
// the markers know it by its beginning); the advice names what the user
// starts on the system the build acts as.
inline constexpr std::string_view DOCKER_NOT_RUNNING_MACOS =
    "Docker is not running — please start Docker Desktop and try again.";
inline constexpr std::string_view DOCKER_NOT_RUNNING_LINUX =
    "Docker is not running — please start the Docker engine (sudo systemctl start docker) and try again.";
inline std::string_view docker_not_running() {
  return host_platform() == HostPlatform::macos ? DOCKER_NOT_RUNNING_MACOS : DOCKER_NOT_RUNNING_LINUX;
}
// The host ports a second stack would fight over, as the messages show them.
inline constexpr std::string_view HUB_HOST_PORTS_TEXT = "6543/5002/80/443";
inline constexpr int COMPOSE_UP_ATTEMPTS = 3;

// Blocks until the Hub container is healthy ("Hub started successfully") or
// the start failed with a user-facing text. Writes CONFIG_CHANGE_APPLYING and,
// after a successful main compose call, .config-hash. A failure met while
// the engine no longer answers (checked after the failure) is
// ErrorKind::transient whatever step met it: the engine went away, not the
// stack. So is a failure whose text says that a network or registry could
// not be reached (is_unreachable_network_error).
Result<std::string> compose_up(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir);

// The folder check every start makes before it touches anything, as the
// launch's auto-start decision asks it: the start's refusal when the
// stack's containers on the engine are another data folder's
// (foreign_stack_start_text on `engine`), or else its named volumes' marks
// are (foreign_volumes_start_text), or a mark cannot be read
// (unreadable_marks_start_text); none when they are this folder's or tell
// nothing, and always in stack-dev mode. None either where the engine did
// not answer for the marks: that proves nothing, and the start itself
// refuses for now (a passing failure) and asks again at the next one.
// Blocking; logs nothing.
std::optional<std::string> stack_start_refusal(const fs::path& data_dir, const fs::path& compose_file,
                                               const PinnedDockerEngine& engine);

}  // namespace qz
