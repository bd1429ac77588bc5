// Readers of one container's state through the Docker command: its status
// text ("running:healthy", "exited:none", …) and the choice between a
// container's current and legacy name. Used by the readiness wait, the
// status and watchdog probes and the access checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz {

// The inspect template behind every status text: the container's state, a
// colon, and its health-check status or "none" without a health check.
inline constexpr std::string_view STATUS_HEALTH_FORMAT =
    "{{.State.Status}}:{{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}";

// The arguments of `docker inspect --type container --format <format>
// <names…>`, the one way this program reads containers by name. The type
// keeps it to one request per name: without it the client asks the engine
// about every name that is no container again as an image, a network, a
// volume and a plugin, and for the engine's whole `info` on top, six
// requests for each missing name. The stack's legacy names and its optional
// services are missing nearly always, and the start page reads them every
// 2 s.
std::vector<std::string> container_inspect_args(std::string_view format, const std::vector<std::string>& names);

// Two of the stack's containers also answer to an older name, tried second.
using ContainerNamePair = std::pair<std::string_view, std::string_view>;
inline constexpr ContainerNamePair HUB_CONTAINER_NAMES{"qz-hub", "qz-os-hub"};
inline constexpr ContainerNamePair QUEUE_CONTAINER_NAMES{"qz-hub-queue", "qz-os-hub-queue"};

// The trimmed standard output of `docker inspect --type container --format
// STATUS_HEALTH_FORMAT <name>`, whatever the exit status (an unknown
// container gives an empty or error text). Empty when the client cannot be
// started or does not finish within waits().docker_probe_limit.
std::string inspect_status_health(std::string_view name);

// Not empty, and without "No such object" or "Error" (exact case).
bool status_text_usable(std::string_view status);

// The text before the first ":" of a usable status; none when unusable or
// empty.
std::optional<std::string> container_state_of(std::string_view status);

// Of (current, legacy): the first that is running, else the first that has
// any state, else none.
std::optional<std::string> resolve_container_name(const ContainerNamePair& names);

}  // namespace qz
