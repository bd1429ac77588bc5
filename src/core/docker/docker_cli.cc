/*
 * Builds the Docker client command from the located program, a widened PATH and the engine's
 * address, and runs it. Both ways of running call docker_cli() anew for each run, so a newly
 * chosen engine takes effect at the next one. The socket path is derived from the same address
 * lookup.
 */
#include "core/docker/docker_cli.h"

#include <utility>

#include "core/docker/docker_engine.h"
#include "core/platform/paths.h"
#include "core/util/text.h"

namespace qz {

DockerCommand docker_cli() {
  DockerCommand command{.program = locate_docker(), .env = {}};
  if (std::optional<std::string> path = widened_search_path()) command.env.emplace_back("PATH", std::move(*path));
  if (std::optional<std::string> host = resolve_docker_host())
    command.env.emplace_back("DOCKER_HOST", std::move(*host));
  return command;
}

Result<ProcessOutput> run_docker(const std::vector<std::string>& args) {
  return run_docker_command(docker_cli(), args);
}

DockerCommandRunner docker_runner_with_env(EnvEdits env) {
  // Only the extra environment is captured; program and engine are looked up when the runner is
  // called.
  return [env = std::move(env)](const std::vector<std::string>& args) {
    return run_docker_command(docker_cli(), args, ProcessOptions{.env = env});
  };
}

std::optional<std::string> resolve_docker_host() {
  if (std::optional<PinnedDockerEngine> selected = cached_engine_selection()) return selected->docker_host;
  if (std::optional<std::string> forced = docker_host_override()) return forced;
  const fs::path data_dir = hub_data_dir();
  // Tried before the pin, so an old pin serves only when no engine can be chosen now.
  if (Result<PinnedDockerEngine> chosen = select_docker_engine(data_dir); chosen.ok()) return chosen->docker_host;
  if (std::optional<PinnedDockerEngine> pinned = read_pinned_engine(data_dir)) return pinned->docker_host;
  return std::nullopt;
}

fs::path socket_path_of_host(const std::optional<std::string>& host) {
  constexpr std::string_view kUnix = "unix://";
  if (host && host->starts_with(kUnix)) {
    const std::string_view rest = trim(std::string_view(*host).substr(kUnix.size()));
    if (!rest.empty()) return fs::path(std::string(rest));
  }
  return fs::path(std::string(DEFAULT_DOCKER_SOCKET));
}

fs::path docker_socket_path() { return socket_path_of_host(resolve_docker_host()); }

}  // namespace qz
