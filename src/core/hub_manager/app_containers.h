// App containers: containers the Hub runs for its apps and labels as its
// own. They are not part of the compose project, so `compose down` leaves
// them running. The user's stop stops them too and records their ids in
// .apps-stopped-with-hub; the next successful compose up starts exactly
// those again, so that containers the user had stopped earlier never start
// by surprise. The record survives restarts of the application and
// accumulates over stops in a row.
//
// read_apps_stopped_with_hub and non_empty_lines are this module's own steps,
// declared here only so that its tests reach them alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// The `docker ps` filters of a running app container, one pair per label
// generation, current first: managed by the Hub, and carrying an app URN.
inline constexpr std::string_view APP_LABELS_CURRENT[2] = {"label=qz-hub.managed=true", "label=qz-hub.appurn"};
inline constexpr std::string_view APP_LABELS_LEGACY[2] = {"label=qz-os-hub.managed=true", "label=qz-os-hub.appurn"};

// Stops every running app container and records it first. Success with no
// text when Docker is not available (nothing runs then) or no app container
// runs; otherwise "Stopped N running app container(s)." with the output
// summary after it when there is one. Failures of the listings or of
// `docker stop` are returned as texts, unlogged: the caller decides. A
// failure to write the record is ignored. Outside stack-dev mode, when the
// stack on the engine was made from another folder than that of
// `compose_file` (stack_origin.h), the apps running are that stack's Hub's:
// refused with a text naming that folder, nothing recorded or stopped.
Result<std::optional<std::string>> stop_app_containers(const fs::path& data_dir, const fs::path& compose_file);

// The recorded ids, in order; empty when the record is missing or
// unreadable.
std::vector<std::string> read_apps_stopped_with_hub(const fs::path& data_dir);

// Starts the recorded containers with one `docker start` and logs the
// outcome under "hub.start". The record is removed before anything is
// started, so it is consumed even when the start fails. Nothing recorded:
// no run and no log. Called by the compose-up sequence after `up` succeeded.
void restart_apps_stopped_with_hub(const fs::path& data_dir);

// The text split at line feeds, each piece trimmed, blank pieces dropped.
std::vector<std::string> non_empty_lines(std::string_view text);

}  // namespace qz
