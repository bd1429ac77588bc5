// Whether the desktop application brings the Hub stack up on its own at
// launch, with the one-line reason it logs; and the two blocking job bodies
// through which every asynchronous caller starts or restarts the stack.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

struct AutoStartDecision {
  bool start = false;
  // Absent only when Docker is not available (and start is then false).
  std::optional<std::string> reason;
  // The start's refusal beside another data folder's stack, when that is
  // why nothing starts: what the start page shows for it.
  std::optional<std::string> refusal{};

  friend bool operator==(const AutoStartDecision&, const AutoStartDecision&) = default;
};

// The reasons, in the order their rules are tried; the first that applies
// decides.
inline constexpr std::string_view REASON_USER_STOPPED =
    "user intentionally stopped the Hub — respecting decision across relaunch";
inline constexpr std::string_view REASON_START_FAILED = "previous start failed — waiting for explicit user retry";
// Filled with the start's refusal (compose_up.h stack_start_refusal).
inline constexpr std::string_view REASON_ANOTHER_FOLDERS_STACK =
    "the stack on the Docker engine is another data folder's, and a start beside it is refused: {}";
inline constexpr std::string_view REASON_CONTAINERS_MISSING = "containers are missing";
inline constexpr std::string_view REASON_HUB_UNHEALTHY =
    "containers exist but hub API is not healthy — attempting recovery";
// Filled with the display names of the services that are missing or down,
// joined by ", ".
inline constexpr std::string_view REASON_SERVICES_DOWN =
    "the Hub is up, but not every service it needs is running ({})";
inline constexpr std::string_view REASON_TRAEFIK_RECREATE =
    "Traefik runtime preflight changed mounted state and requires container recreation";
inline constexpr std::string_view REASON_CONFIG_CHANGED = "configuration hash changed";
inline constexpr std::string_view REASON_NOTHING_TO_DO =
    "containers exist, configuration is unchanged, and no runtime repair is pending";

// Decides once per launch. `traefik_changed` is InitializedHub's flag of
// this launch; when it is false the router's recreate marker is consulted
// instead. After the two markers, it asks the folder check every start
// asks (stack_start_refusal): beside another data folder's containers or
// marked volumes nothing starts, and the decision carries the refusal. Of
// the stack's containers only this folder's count for its services. Writes nothing and never fails: a Docker query that
// fails counts as the absent or negative answer. Runs several `docker` commands, so callers run it off the main thread.
AutoStartDecision decide_auto_start(const fs::path& compose_file, const fs::path& env_file, const fs::path& data_dir,
                                    bool traefik_changed);

// start_hub with the three paths, its outcome unchanged.
Result<std::string> start_hub_blocking(const fs::path& compose_file, const fs::path& env_file,
                                       const fs::path& data_dir);

// The launch's auto-start: start_hub, but a .user-stopped found once the
// start holds the start slot and lock (the user's Stop came after the
// decision) holds it back, with nothing touched and the marker kept:
// START_GIVEN_UP, logged under "hub.start", as the error (transient).
Result<std::string> auto_start_hub_blocking(const fs::path& compose_file, const fs::path& env_file,
                                            const fs::path& data_dir);

// stop_hub_for_update (its outcome ignored), then start_hub, whose outcome
// is returned. Beside a stack that another data folder made both refuse
// (stack_origin.h): the start's refusal, naming that folder, is the outcome,
// and nothing of that stack is taken down. Counts as one stack change for the whole run, released on
// every path, an exception included.
Result<std::string> restart_hub_blocking(const fs::path& compose_file, const fs::path& env_file,
                                         const fs::path& data_dir);

}  // namespace qz
