#include "core/docker/version_probe.h"

#include <vector>

#include "core/docker/docker_cli.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {

std::optional<std::string> probe_docker_version(const DockerVersionQuery& args) {
  Result<ProcessOutput> out = run_docker_command(docker_cli(), std::vector<std::string>(args.begin(), args.end()),
                                                 {.time_limit = waits().docker_probe_limit});
  if (!out.ok() || !out->success()) return std::nullopt;
  std::string text = trimmed_string(out->stdout_text());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace qz
