// What the Docker client says its engine's or its Compose plugin's version
// is. The texts are read with parse_docker_version and compared with the
// minimums of docker_versions.h.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace qz {

using DockerVersionQuery = std::array<std::string, 3>;

inline const DockerVersionQuery COMPOSE_VERSION_QUERY{"compose", "version", "--short"};
inline const DockerVersionQuery ENGINE_VERSION_QUERY{"version", "--format", "{{.Server.Version}}"};

// The trimmed standard output of the stack's Docker command run with the
// three arguments; none when it cannot start, exits non-zero, prints nothing
// or does not finish within waits().docker_probe_limit.
std::optional<std::string> probe_docker_version(const DockerVersionQuery& args);

}  // namespace qz
