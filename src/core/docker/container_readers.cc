/*
 * Asks the Docker client for a container's status text, cuts it down to a state word, and uses
 * that to choose between a container's two names. inspect_status_health may hand back an empty
 * string or Docker's error text, so container_state_of screens it with status_text_usable before
 * cutting. Nothing is kept between calls: each name looked at costs a new run of the client.
 */
#include "core/docker/container_readers.h"

#include "core/docker/docker_cli.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {

std::vector<std::string> container_inspect_args(std::string_view format, const std::vector<std::string>& names) {
  std::vector<std::string> args = {"inspect", "--type", "container", "--format", std::string(format)};
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

std::string inspect_status_health(std::string_view name) {
  Result<ProcessOutput> out =
      run_docker_command(docker_cli(), container_inspect_args(STATUS_HEALTH_FORMAT, {std::string(name)}),
                         {.time_limit = waits().docker_probe_limit});
  if (!out.ok()) return {};
  return trimmed_string(out->stdout_text());
}

bool status_text_usable(std::string_view status) {
  return !status.empty() && status.find("No such object") == std::string_view::npos &&
         status.find("Error") == std::string_view::npos;
}

std::optional<std::string> container_state_of(std::string_view status) {
  if (!status_text_usable(status)) return std::nullopt;
  // Without a colon, find gives npos and the whole text is the state; ":healthy" leaves an empty
  // one.
  const std::string_view state = status.substr(0, status.find(':'));
  if (state.empty()) return std::nullopt;
  return std::string(state);
}

std::optional<std::string> resolve_container_name(const ContainerNamePair& names) {
  std::optional<std::string> first_existing;
  for (std::string_view name : {names.first, names.second}) {
    const std::optional<std::string> state = container_state_of(inspect_status_health(name));
    // An empty optional never equals "running", so an unreadable name just falls through.
    if (state == "running") return std::string(name);
    if (state && !first_existing) first_existing = std::string(name);
  }
  return first_existing;
}

}  // namespace qz
