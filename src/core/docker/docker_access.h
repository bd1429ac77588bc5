// Can this user reach a Docker engine right now, and if not, why; does any
// container of the Hub stack exist; and as which user, group and socket
// group must the Hub container run to use the engine's socket.
//
// None of these reports an error or writes to the log: every problem is one
// of the access states, or a fallback value.
//
// docker_access_state_name, classify_docker_access_error and docker_group_gid
// are this module's own steps, declared here only so that its tests reach them
// alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/util/process.h"
#include "core/util/result.h"

namespace qz {

enum class DockerAccessState { available, permission_denied, daemon_unavailable, not_installed, error };

// "available", "permission_denied", "daemon_unavailable", "not_installed",
// "error".
std::string_view docker_access_state_name(DockerAccessState state);

struct DockerAccess {
  DockerAccessState state = DockerAccessState::error;
  std::optional<std::string> detail;  // none exactly for available
  // For available only: what `docker info` printed on standard error
  // besides (an unloadable plugin, a missing kernel feature), for the log.
  std::optional<std::string> warning{};

  friend bool operator==(const DockerAccess&, const DockerAccess&) = default;
};

// {"state": <name>, "detail": <text or null>}, in that order.
nlohmann::ordered_json docker_access_json(const DockerAccess& access);

// The outcome of `docker info` through the stack's Docker command, reused
// for waits().docker_info_cache after it was stored, while the stack's
// Docker command still asks the same engine (a start may choose another). The cache is not held
// while Docker runs, so two callers that miss it together both run it. A
// run is bounded by waits().docker_access_check_limit; one that does not
// finish reads as daemon_unavailable.
DockerAccess docker_info_check();

// docker_info_check() reports available.
bool docker_available();

// Maps one finished (or failed to start) `docker info` run to its outcome:
// not_installed when the program was not found. A run that exits 0 and
// prints the server's version is available whatever else it says (a plugin
// warning may well mention "permission denied"); one that exits 0 without
// it is still refused when its output says the daemon cannot be reached or
// access is denied.
DockerAccess classify_docker_info_run(const Result<ProcessOutput>& run);

// Classifies a `docker info` output text (standard error, a line feed,
// standard output) and exit code (none: ended by a signal) as
// daemon_unavailable, permission_denied or error. The daemon test runs first.
DockerAccess classify_docker_access_error(std::string_view text, std::optional<int> exit_code);

// The engine runs rootless ("name=rootless" among the SecurityOptions of
// `docker info`): it cannot publish ports below the host's privileged-port
// limit. False when the question finds no answer.
bool engine_is_rootless();

// A container of the Hub backend or of the message queue exists under its
// current or legacy name, running or not.
bool any_hub_container_running();

// The Docker socket's group: `getent group docker` (on our own PATH), else
// the group of docker_socket_path(), else 973.
std::uint32_t docker_group_gid();

struct DockerSocketIds {
  std::uint32_t container_uid = 0;
  std::uint32_t container_gid = 0;
  std::uint32_t docker_gid = 0;

  friend bool operator==(const DockerSocketIds&, const DockerSocketIds&) = default;
};

// The user and group the Hub container runs as and the socket's group, read
// by a throwaway container that stats the socket: a root-owned socket (as in
// Docker Desktop's VM) gives root and docker_group_gid(); another owner gives
// our own user and group and the socket's group. When the probe fails,
// Docker Desktop (DOCKER_HOST naming "docker-desktop", or ~/.docker/desktop)
// gives root, anything else our own user and group.
DockerSocketIds probe_docker_socket_ids();

// Empties the `docker info` cache (tests only).
void reset_docker_info_cache_for_testing();

}  // namespace qz
