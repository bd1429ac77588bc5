#include "core/hub_manager/stack_origin.h"

#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/docker/docker_cli.h"
#include "core/hub_manager/compose.h"
#include "core/platform/paths.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::string_view kWorkingDirLabel = "com.docker.compose.project.working_dir";
constexpr std::string_view kConfigFilesLabel = "com.docker.compose.project.config_files";

// The folder a container's labels name: its working folder, else the folder
// of the first of its compose files (comma-separated); empty when neither.
std::string labelled_folder(std::string_view working_dir, std::string_view config_files) {
  if (!trim(working_dir).empty()) return std::string(trim(working_dir));
  const std::vector<std::string_view> files = split(config_files, ',');
  const std::string_view first = files.empty() ? std::string_view() : trim(files.front());
  if (first.empty()) return {};
  return fs::path(std::string(first)).parent_path().string();
}

bool same_folder(const fs::path& own, const fs::path& named) {
  std::error_code ec;
  if (fs::equivalent(own, named, ec) && !ec) return true;
  const auto normal = [](const fs::path& p) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(p, error);
    return (error ? p : canonical).lexically_normal().string();
  };
  std::string a = normal(own);
  std::string b = normal(named);
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  return a == b;
}

}  // namespace

std::optional<std::string> foreign_stack_folder(const fs::path& compose_file) {
  const Result<ProcessOutput> listed = run_docker_command(
      docker_cli(),
      {"ps", "-a", "--filter", fmt::format("label=com.docker.compose.project={}", COMPOSE_PROJECT_NAME), "--format",
       fmt::format("{{{{.Names}}}}\t{{{{.Label \"{}\"}}}}\t{{{{.Label \"{}\"}}}}", kWorkingDirLabel,
                   kConfigFilesLabel)},
      {.time_limit = waits().docker_probe_limit});
  if (!listed.ok() || listed->timed_out || !listed->success()) return std::nullopt;
  std::error_code ec;
  const fs::path own = fs::absolute(compose_file, ec).parent_path();
  const std::string out = listed->stdout_text();
  for (std::string_view line : split(out, '\n')) {
    const std::vector<std::string_view> fields = split(line, '\t');
    if (fields.size() != 3) continue;
    const std::string folder = labelled_folder(fields[1], fields[2]);
    if (!folder.empty() && !same_folder(own, folder)) return folder;
  }
  return std::nullopt;
}

std::optional<std::string> stack_folder_to_leave(const fs::path& compose_file) {
  if (is_stack_dev_mode()) return std::nullopt;
  return foreign_stack_folder(compose_file);
}

std::string foreign_stack_text(std::string_view folder, std::string_view what) {
  return fmt::format(
      "Hub stack on this Docker engine was made from another data folder ({}), perhaps by another user of this "
      "computer. {}",
      folder, what);
}

}  // namespace qz
