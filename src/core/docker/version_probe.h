// What the Docker client says its engine's or its Compose plugin's version
// is. The texts are read with parse_docker_version and compared with the
// minimums of docker_versions.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qz {

using DockerVersionQuery = std::vector<std::string>;

inline const DockerVersionQuery COMPOSE_VERSION_QUERY{"compose", "version", "--short"};
// The same question without the flag: a client without the Compose plugin
// refuses the flag before it looks for the command ("unknown flag: --short"),
// and only this one is answered with what is missing ("docker: unknown
// command: docker compose", "docker: 'compose' is not a docker command.").
inline const DockerVersionQuery COMPOSE_PLAIN_VERSION_QUERY{"compose", "version"};
inline const DockerVersionQuery ENGINE_VERSION_QUERY{"version", "--format", "{{.Server.Version}}"};

// The trimmed standard output of the stack's Docker command run with the
// arguments; none when it cannot start, exits non-zero, prints nothing
// or does not finish within waits().docker_probe_limit.
std::optional<std::string> probe_docker_version(const DockerVersionQuery& args);

// One query's answer with the reason when there is no text. A client that
// ran to its end within the limit and failed was refused the query: a client
// without the Compose plugin says "docker: 'compose' is not a docker
// command." A client that could not be started or was cut off by the limit
// refused nothing; it may only have been slow.
struct DockerVersionAnswer {
  std::optional<std::string> text;  // as probe_docker_version returns it
  bool refused = false;
  // For a refusal, the client's own words: the first non-empty line of its
  // error output, else of its standard output, else how it ended
  // ("exit status: 1"), at most 200 characters.
  std::string refusal;
};
DockerVersionAnswer ask_docker_version(const DockerVersionQuery& args);

}  // namespace qz
