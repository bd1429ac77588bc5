// The Docker client configuration of the Hub container. The container runs
// the Docker client itself with DOCKER_CONFIG on the bind-mounted ".docker"
// folder of the Hub data folder; its config.json is rebuilt at every launch
// from the user's own, keeping only what works inside a container.
//
// container_docker_config is this module's own step, declared here only so that
// its tests reach it alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/hub_manager/traefik_files.h"
#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// The container's configuration made from the user's: registry logins that
// carry an "auth" string, credential stores and helpers not tied to the
// host, and proxy settings. Anything else is dropped.
nlohmann::json container_docker_config(const nlohmann::json& host_config);

// Rewrites <data>/.docker/config.json atomically and owner-only. A symbolic
// link in its place is refused, never followed.
Status write_hub_docker_config(const fs::path& data_dir);

// Makes sure .docker/cli-plugins and .docker/config.json exist in the right
// shape before compose mounts them.
Result<TraefikPreflight> ensure_docker_cli_dirs(const fs::path& data_dir);

}  // namespace qz
