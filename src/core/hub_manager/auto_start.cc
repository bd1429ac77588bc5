#include "core/hub_manager/auto_start.h"

#include <vector>

#include <fmt/format.h>

#include "core/docker/docker_access.h"
#include "core/docker/docker_cli.h"
#include "core/docker/docker_engine.h"
#include "core/hub_manager/compose_up.h"
#include "core/hub_manager/config_hash.h"
#include "core/hub_manager/hub_status.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_inspect.h"
#include "core/hub_manager/start_state.h"
#include "core/hub_manager/traefik_files.h"
#include "core/util/files.h"

namespace qz {
namespace {

bool hub_unhealthy() {
  // A running start owns the stack's health; asking again guards against an
  // engine or container that went away while the facts were gathered.
  if (START_IN_PROGRESS.load() || !docker_available() || !any_hub_container_running()) return false;
  const HubStatus::Kind kind = read_hub_status().kind;
  return kind == HubStatus::Kind::stopped || kind == HubStatus::Kind::docker_not_available ||
         kind == HubStatus::Kind::error;
}

// Display names of the required services whose container is missing or
// down, in stack order; empty when the Hub backend itself is not there
// (then the stack as a whole is what is missing, not a service of it).
// Only this folder's containers are this folder's services.
std::vector<std::string> missing_services(const fs::path& compose_file) {
  const std::vector<StackService> required = stack_services(false).required;
  std::vector<std::string> names;
  for (const StackService& s : required) names.push_back(s.container);
  names.emplace_back("qz-os-hub");
  names.emplace_back("qz-os-hub-queue");
  const ContainerStates states = inspect_own_stack_states(names, compose_file);

  std::vector<std::string> missing;
  if (find_container_state(states, "qz-hub") == nullptr) return missing;
  for (const StackService& s : required) {
    if (s.container == "qz-hub") continue;
    const ContainerState* state = find_container_state(states, s.container);
    if (state == nullptr || state->status == "dead" || state->status == "created" || state->status == "exited") {
      missing.push_back(s.display_name);
    }
  }
  return missing;
}

AutoStartDecision decide(bool start, std::string reason) { return AutoStartDecision{start, std::move(reason)}; }

// The engine the refusal names: the one this run chose (asking Docker
// above chose it), else the pinned one, else the address alone.
PinnedDockerEngine engine_in_use(const fs::path& data_dir) {
  if (std::optional<PinnedDockerEngine> chosen = cached_engine_selection()) return *chosen;
  if (std::optional<PinnedDockerEngine> pinned = read_pinned_engine(data_dir)) return *pinned;
  PinnedDockerEngine named;
  named.docker_host = resolve_docker_host().value_or(std::string());
  return named;
}

}  // namespace

AutoStartDecision decide_auto_start(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir,
                                    bool traefik_changed) {
  if (!docker_available()) return AutoStartDecision{};

  const std::string current_hash = compute_config_hash(compose_file, env_file);
  const std::optional<std::string> stored_hash = read_file_or_none(data_dir / CONFIG_HASH_FILE);
  const bool containers_exist = any_hub_container_running();
  const bool traefik_pending = traefik_changed || traefik_recreate_required(data_dir);
  const bool user_stopped = user_stopped_marker_exists(data_dir);
  const bool start_failed = start_failed_marker_exists(data_dir);
  const bool unhealthy = hub_unhealthy();

  if (user_stopped) return decide(false, std::string(REASON_USER_STOPPED));
  if (start_failed) return decide(false, std::string(REASON_START_FAILED));
  if (std::optional<std::string> refusal = stack_start_refusal(data_dir, compose_file, engine_in_use(data_dir))) {
    AutoStartDecision refused = decide(false, fmt::format(fmt::runtime(REASON_ANOTHER_FOLDERS_STACK), *refusal));
    refused.refusal = std::move(refusal);
    return refused;
  }
  if (!containers_exist) return decide(true, std::string(REASON_CONTAINERS_MISSING));
  if (unhealthy) return decide(true, std::string(REASON_HUB_UNHEALTHY));
  if (const std::vector<std::string> missing = missing_services(compose_file); !missing.empty()) {
    return decide(true, fmt::format(fmt::runtime(REASON_SERVICES_DOWN), fmt::join(missing, ", ")));
  }
  if (traefik_pending) return decide(true, std::string(REASON_TRAEFIK_RECREATE));
  if (stored_hash != current_hash) return decide(true, std::string(REASON_CONFIG_CHANGED));
  return decide(false, std::string(REASON_NOTHING_TO_DO));
}

}  // namespace qz
