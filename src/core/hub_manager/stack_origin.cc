#include "core/hub_manager/stack_origin.h"

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/docker/docker_cli.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/stack_labels.h"
#include "core/platform/paths.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

// A folder whose labels cannot be read is not taken for ours, and this is
// what the refusal names for it.
constexpr std::string_view kUnreadableLabels = "its labels could not be read";

}  // namespace

std::optional<std::string> foreign_stack_folder(const fs::path& compose_file) {
  const Result<ProcessOutput> listed = run_docker_command(
      docker_cli(),
      {"ps", "-a", "--filter", fmt::format("label=com.docker.compose.project={}", COMPOSE_PROJECT_NAME), "--format",
       labelled_listing_format({".Names"})},
      {.time_limit = waits().docker_probe_limit});
  if (!listed.ok() || listed->timed_out || !listed->success()) return std::nullopt;
  std::error_code ec;
  const fs::path own = fs::absolute(compose_file, ec).parent_path();
  const std::string out = listed->stdout_text();
  for (std::string_view line : split(out, '\n')) {
    if (trim(line).empty()) continue;
    const LabelledLine read = read_labelled_line(line, 1, own);
    if (read.origin == LabelledOrigin::another_folder) return read.folder;
    if (read.origin == LabelledOrigin::unreadable) return std::string(kUnreadableLabels);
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
