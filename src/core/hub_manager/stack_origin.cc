#include "core/hub_manager/stack_origin.h"

#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/docker/docker_cli.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/stack_labels.h"
#include "core/platform/paths.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {
namespace {

// A folder whose labels, or a volume whose mark, cannot be read is not
// taken for ours, and this is what the refusal names for it.
constexpr std::string_view kUnreadableLabels = "its labels could not be read";
constexpr std::string_view kUnreadableMark = "its volumes' mark could not be read";

// The stack's named volumes (the compose file's "volumes:").
constexpr std::string_view kStackVolumes[] = {"qz_hub_pgdata", "hub_tailscale_state"};

// Why a mark is written into the volume and not a label set at its
// creation: a volume's labels cannot change once it exists, so the volumes
// of every existing user would stay unlabelled for good; and Compose (2.30
// on) takes a volume whose labels differ from the compose file's for a
// changed one and asks whether to remove it with its data ("Recreate (data
// will be lost)?") at every start. A small file at the volume's root
// (beside the database's files, which Postgres leaves alone) travels with
// the data, whatever copies or restores the volume. Its content is one
// line of JSON, {"data_folder": "<folder>"}, so any folder name reads back
// whole. The file is ".qz-hub-data-folder" (kMarkScript).

// A throwaway container of the database's own image reads and writes the
// marks: whenever the database's volume exists, so does that image.
constexpr std::string_view kMarkImage = "postgres:14";

// Prints each named volume (the arguments) and its mark, one line each:
// "<name>\t<mark>", the mark empty when there is none. With QZ_MARK set,
// first writes it into each volume without one (through a temporary file
// and a rename, so a mark is never half written).
constexpr std::string_view kMarkScript =
    "for v; do f=\"/qz/$v/.qz-hub-data-folder\"; "
    "if [ -n \"$QZ_MARK\" ] && [ ! -e \"$f\" ]; then "
    "printf '%s' \"$QZ_MARK\" > \"$f.tmp\" && mv -f \"$f.tmp\" \"$f\" || exit 3; fi; "
    "printf '%s\\t' \"$v\"; if [ -e \"$f\" ]; then head -c 4096 \"$f\"; fi; printf '\\n'; done";

// What the marks of the stack's volumes say.
struct VolumeMarks {
  bool answered = false;
  std::optional<std::string> foreign;  // another folder's, or "its mark could not be read"
};

std::vector<std::string> existing_stack_volumes(bool& answered) {
  answered = false;
  const Result<ProcessOutput> listed =
      run_docker_command(docker_cli(), {"volume", "ls", "-q"}, {.time_limit = waits().docker_probe_limit});
  if (!listed.ok() || listed->timed_out || !listed->success()) return {};
  answered = true;
  std::vector<std::string> found;
  const std::string out = listed->stdout_text();
  for (std::string_view line : split(out, '\n')) {
    for (std::string_view name : kStackVolumes)
      if (trim(line) == name) found.emplace_back(name);
  }
  return found;
}

// Reads (and with `mark_as`, first writes) the marks of the stack's
// volumes that exist.
VolumeMarks volume_marks(const fs::path& data_dir, const std::optional<std::string>& mark_as) {
  bool answered = false;
  const std::vector<std::string> volumes = existing_stack_volumes(answered);
  if (!answered) return {};
  if (volumes.empty()) return {.answered = true, .foreign = std::nullopt};
  std::vector<std::string> args{"run", "--rm", "--network", "none", "--entrypoint", "sh"};
  if (mark_as) args.insert(args.end(), {"-e", "QZ_MARK"});
  for (const std::string& v : volumes) {
    args.push_back("-v");
    args.push_back(fmt::format("{}:/qz/{}{}", v, v, mark_as ? "" : ":ro"));
  }
  args.insert(args.end(), {std::string(kMarkImage), "-c", std::string(kMarkScript), "sh"});
  args.insert(args.end(), volumes.begin(), volumes.end());
  ProcessOptions options{.time_limit = waits().docker_probe_limit};
  if (mark_as) options.env.emplace_back("QZ_MARK", *mark_as);
  const Result<ProcessOutput> run = run_docker_command(docker_cli(), args, options);
  if (!run.ok() || run->timed_out || !run->success()) return {};
  VolumeMarks marks{.answered = true, .foreign = std::nullopt};
  const std::string out = run->stdout_text();
  for (std::string_view line : split(out, '\n')) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view mark = line.substr(tab + 1);
    if (mark.empty()) continue;
    const nlohmann::json read = nlohmann::json::parse(mark, nullptr, /*allow_exceptions=*/false);
    const auto folder = read.is_object() ? read.find("data_folder") : read.end();
    if (folder == read.end() || !folder->is_string()) {
      marks.foreign = std::string(kUnreadableMark);
      return marks;
    }
    const std::string named = folder->get<std::string>();
    if (!same_folder(data_dir, named)) {
      marks.foreign = named;
      return marks;
    }
  }
  return marks;
}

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

Result<std::optional<std::string>> stack_volumes_folder(const fs::path& data_dir) {
  VolumeMarks marks = volume_marks(data_dir, std::nullopt);
  if (!marks.answered) return make_error("the engine did not say which data folder made the stack's volumes");
  return std::move(marks.foreign);
}

std::optional<std::string> foreign_volume_folder(const fs::path& data_dir) {
  return volume_marks(data_dir, std::nullopt).foreign;
}

std::optional<std::string> mark_stack_volumes(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path own = fs::absolute(data_dir, ec);
  return volume_marks(data_dir, nlohmann::json{{"data_folder", utf8_lossy(own.native())}}.dump()).foreign;
}

std::optional<std::string> stack_folder_to_leave(const fs::path& compose_file) {
  if (is_stack_dev_mode()) return std::nullopt;
  return foreign_stack_folder(compose_file);
}

std::string foreign_stack_start_text(std::string_view folder, const PinnedDockerEngine& engine) {
  return fmt::format(
      "Hub stack on {} ({}) was made from another data folder ({}), perhaps by another user of this computer. Hub "
      "will not start beside it or take over its containers and database. Stop that stack where it was started, or "
      "set QZ_HUB_DOCKER_HOST to another engine.",
      engine_label(engine.kind, engine.context_name, engine.docker_host), engine.docker_host, folder);
}

std::string foreign_stack_text(std::string_view folder, std::string_view what) {
  return fmt::format(
      "Hub stack on this Docker engine was made from another data folder ({}), perhaps by another user of this "
      "computer. {}",
      folder, what);
}

}  // namespace qz
