#include "core/hub_manager/stack_origin.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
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

// A folder whose labels cannot be read is not taken for ours, and this is
// what the refusal names for it.
constexpr std::string_view kUnreadableLabels = "its labels could not be read";

// The stack's named volumes (the compose file's "volumes:").
constexpr std::string_view kStackVolumes[] = {DATABASE_VOLUME, VPN_STATE_VOLUME};

// Why a mark is written into the volume and not a label set at its
// creation: a volume's labels cannot change once it exists, so the volumes
// of every existing user would stay unlabelled for good; and Compose (2.30
// on) takes a volume whose labels differ from the compose file's for a
// changed one and asks whether to remove it with its data ("Recreate (data
// will be lost)?") at every start. A small file at the volume's root
// (beside the database's files, which Postgres leaves alone) travels with
// the data, whatever copies or restores the volume. Its content is one
// line of JSON, {"data_folder": "<folder>"}, so any folder name reads back
// whole; a folder whose name is not UTF-8 (JSON holds only UTF-8) adds its
// bytes in hexadecimal, "data_folder_bytes", and those are what is
// compared. The file is ".qz-hub-data-folder" (kMarkScript).

// A throwaway container of the database's own image reads and writes the
// marks: whenever the database's volume exists, so does that image.
constexpr std::string_view kMarkImage = "postgres:14";
// Where the volumes are mounted in it; the script's first argument.
constexpr std::string_view kMarkRoot = "/qz";

// Prints each named volume (the arguments after the root) and its mark in
// hexadecimal, one line each: "<name>\t<hex>", nothing after the tab when
// there is none, so that no byte of a mark can forge a line. At most
// VOLUME_MARK_LIMIT + 1 bytes are read: a longer mark shows as too long.
// With QZ_MARK set, first writes it into each volume without one or with an
// empty one (through a temporary file and a rename, so a mark is never half
// written).
std::string mark_script() {
  return fmt::format(
      "r=$1; shift; for v; do f=\"$r/$v/.qz-hub-data-folder\"; "
      "if [ -n \"$QZ_MARK\" ] && [ ! -s \"$f\" ]; then "
      "printf '%s' \"$QZ_MARK\" > \"$f.tmp\" && mv -f \"$f.tmp\" \"$f\" || exit 3; fi; "
      "printf '%s\\t' \"$v\"; if [ -e \"$f\" ]; then head -c {} \"$f\" | od -An -v -tx1 | tr -d ' \\n'; fi; "
      "printf '\\n'; done",
      VOLUME_MARK_LIMIT + 1);
}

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

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

// What a folder named in a mark or label is shown as: a NUL (which no path
// holds) spelt out, so that no text of ours is cut at it.
std::string shown_folder(std::string_view folder) {
  std::string shown;
  for (const char c : folder) {
    if (c == '\0')
      shown += "\\0";
    else
      shown.push_back(c);
  }
  return shown;
}

enum class MarkReading { none, ours, foreign, unreadable };

// One mark, as the script printed it (hexadecimal), read against our own
// folder `own` (its bytes as the path holds them).
MarkReading read_mark(std::string_view hex, const fs::path& own, std::string& folder) {
  if (hex.empty()) return MarkReading::none;
  const std::optional<std::string> mark = from_hex(hex);
  if (!mark || mark->size() > VOLUME_MARK_LIMIT) return MarkReading::unreadable;
  const nlohmann::json read = nlohmann::json::parse(*mark, nullptr, /*allow_exceptions=*/false);
  if (!read.is_object()) return MarkReading::unreadable;
  const auto named = read.find("data_folder");
  if (named == read.end() || !named->is_string()) return MarkReading::unreadable;
  folder = named->get<std::string>();
  std::string bytes = folder;
  if (const auto raw = read.find("data_folder_bytes"); raw != read.end()) {
    const std::optional<std::string> decoded = raw->is_string() ? from_hex(raw->get<std::string>()) : std::nullopt;
    if (!decoded) return MarkReading::unreadable;
    bytes = *decoded;
  } else if (!is_valid_utf8(own.native()) && folder == utf8_lossy(own.native())) {
    // Written before marks carried a name's bytes: what JSON could hold of
    // our own folder's name is all there is to compare.
    return MarkReading::ours;
  }
  return same_folder(own, fs::path(bytes)) ? MarkReading::ours : MarkReading::foreign;
}

// Reads (and with `mark_as`, first writes into `only`, else into every
// existing volume) the marks of the stack's volumes that exist.
StackVolumeMarks volume_marks(const fs::path& data_dir, const std::optional<std::string>& mark_as,
                              const std::vector<std::string>& only = {}) {
  bool answered = false;
  std::vector<std::string> volumes = existing_stack_volumes(answered);
  if (!answered) return {};
  if (!only.empty()) {
    std::erase_if(volumes, [&](const std::string& v) { return std::find(only.begin(), only.end(), v) == only.end(); });
  }
  if (volumes.empty()) return {.answered = true};
  std::vector<std::string> args{"run", "--rm", "--network", "none", "--entrypoint", "sh"};
  if (mark_as) args.insert(args.end(), {"-e", "QZ_MARK"});
  for (const std::string& v : volumes) {
    args.push_back("-v");
    args.push_back(fmt::format("{}:{}/{}{}", v, kMarkRoot, v, mark_as ? "" : ":ro"));
  }
  args.insert(args.end(), {std::string(kMarkImage), "-c", mark_script(), "sh", std::string(kMarkRoot)});
  args.insert(args.end(), volumes.begin(), volumes.end());
  ProcessOptions options{.time_limit = waits().docker_probe_limit};
  if (mark_as) options.env.emplace_back("QZ_MARK", *mark_as);
  const Result<ProcessOutput> run = run_docker_command(docker_cli(), args, options);
  if (!run.ok() || run->timed_out || !run->success()) return {};
  std::error_code ec;
  const fs::path own = fs::absolute(data_dir, ec);
  StackVolumeMarks marks{.answered = true};
  const std::string out = run->stdout_text();
  std::vector<std::string> seen;
  for (std::string_view line : split(out, '\n')) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string volume(line.substr(0, tab));
    if (std::find(volumes.begin(), volumes.end(), volume) == volumes.end()) continue;
    seen.push_back(volume);
    std::string folder;
    switch (read_mark(trim(line.substr(tab + 1)), own, folder)) {
      case MarkReading::none:
        marks.unmarked.push_back(volume);
        break;
      case MarkReading::ours:
        marks.ours.push_back(volume);
        break;
      case MarkReading::foreign:
        marks.foreign.push_back(volume);
        if (!marks.foreign_folder) marks.foreign_folder = shown_folder(folder);
        break;
      case MarkReading::unreadable:
        marks.unreadable.push_back(volume);
        break;
    }
  }
  // A volume the script said nothing of was not read.
  for (const std::string& v : volumes)
    if (std::find(seen.begin(), seen.end(), v) == seen.end()) return {};
  return marks;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string engine_named(const PinnedDockerEngine& engine) {
  return fmt::format("{} ({})", engine_label(engine.kind, engine.context_name, engine.docker_host), engine.docker_host);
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
    if (read.origin == LabelledOrigin::another_folder) return shown_folder(read.folder);
    if (read.origin == LabelledOrigin::unreadable) return std::string(kUnreadableLabels);
  }
  return std::nullopt;
}

bool StackVolumeMarks::is_unmarked(std::string_view volume) const {
  return std::find(unmarked.begin(), unmarked.end(), volume) != unmarked.end();
}

bool StackVolumeMarks::is_ours(std::string_view volume) const {
  return std::find(ours.begin(), ours.end(), volume) != ours.end();
}

StackVolumeMarks read_stack_volume_marks(const fs::path& data_dir) { return volume_marks(data_dir, std::nullopt); }

StackVolumeMarks mark_stack_volumes(const fs::path& data_dir, const std::vector<std::string>& volumes) {
  std::error_code ec;
  const std::string own = fs::absolute(data_dir, ec).native();
  nlohmann::json mark{{"data_folder", utf8_lossy(own)}};
  if (!is_valid_utf8(own)) mark["data_folder_bytes"] = to_hex(own);
  std::string text = mark.dump();
  // One that could not be read back would make this folder's volumes
  // unreadable to its own starts.
  if (text.size() > VOLUME_MARK_LIMIT) return {};
  return volume_marks(data_dir, std::move(text), volumes);
}

bool mark_volumes_this_folder_holds(const fs::path& compose_file, const fs::path& data_dir) {
  if (is_stack_dev_mode()) return true;
  std::error_code ec;
  const fs::path own = fs::absolute(compose_file, ec).parent_path();
  std::vector<std::string> held;
  for (std::string_view volume : kStackVolumes) {
    const Result<ProcessOutput> listed = run_docker_command(
        docker_cli(),
        {"ps", "-a", "--filter", fmt::format("volume={}", volume), "--format", labelled_listing_format({".Names"})},
        {.time_limit = waits().docker_probe_limit});
    if (!listed.ok() || listed->timed_out || !listed->success()) return false;
    bool any = false;
    bool all_ours = true;
    const std::string out = listed->stdout_text();
    for (std::string_view line : split(out, '\n')) {
      if (trim(line).empty()) continue;
      any = true;
      all_ours = all_ours && read_labelled_line(line, 1, own).origin == LabelledOrigin::this_folder;
    }
    if (any && all_ours) held.emplace_back(volume);
  }
  if (held.empty()) return true;
  return mark_stack_volumes(data_dir, held).answered;
}

void mark_volumes_this_folder_holds_soon(const HubPaths& paths, runtime::Runtime& rt) {
  // One at a time; none once one had its answer.
  static std::atomic<int> stage{0};  // 0: to do, 1: under way, 2: done
  int expected = 0;
  if (!stage.compare_exchange_strong(expected, 1)) return;
  rt.spawn_blocking([paths] { return mark_volumes_this_folder_holds(paths.compose_file, paths.data_dir); },
                    [](Result<bool> answered) { stage.store(answered.ok() && *answered ? 2 : 0); });
}

std::optional<std::string> stack_folder_to_leave(const fs::path& compose_file) {
  if (is_stack_dev_mode()) return std::nullopt;
  return foreign_stack_folder(compose_file);
}

std::string foreign_stack_start_text(std::string_view folder, const PinnedDockerEngine& engine) {
  return fmt::format(
      "Hub stack on {} was made from another data folder ({}), perhaps by another user of this computer. Hub "
      "will not start beside it or take over its containers and database. Stop that stack where it was started, or "
      "set QZ_HUB_DOCKER_HOST to another engine.",
      engine_named(engine), folder);
}

std::string foreign_volumes_start_text(std::string_view folder, const std::vector<std::string>& volumes,
                                       const PinnedDockerEngine& engine) {
  return fmt::format(
      "The Hub's volumes on {} ({}) hold the data of another data folder ({}), perhaps another user's of this "
      "computer, whose Hub is stopped. Hub will not start on them or take over that database. That folder's user "
      "can start their Hub there; or set QZ_HUB_DOCKER_HOST to another engine; or remove the volumes (docker "
      "volume rm {}) to begin afresh, which deletes that data.",
      engine_named(engine), joined(volumes), folder, fmt::join(volumes, " "));
}

std::string unreadable_marks_start_text(std::string_view why, const PinnedDockerEngine& engine) {
  return fmt::format(
      "Hub could not tell which data folder made the Hub's volumes on {}: {}. Hub started nothing, so as not to "
      "start on another user's data; the next start tries again.",
      engine_named(engine), why);
}

std::string unmarked_database_start_text(const PinnedDockerEngine& engine) {
  return fmt::format(
      "The database volume {} on {} refuses this data folder's password. It was made before data folders were "
      "marked, so its owner is unknown, and Hub will not change its password: it may hold another user's data. "
      "Start the Hub from the data folder whose password it accepts, which marks it as that folder's; or remove "
      "the volume (docker volume rm {}) to begin afresh, which deletes its data.",
      DATABASE_VOLUME, engine_named(engine), DATABASE_VOLUME);
}

std::string foreign_stack_text(std::string_view folder, std::string_view what) {
  return fmt::format(
      "Hub stack on this Docker engine was made from another data folder ({}), perhaps by another user of this "
      "computer. {}",
      folder, what);
}

}  // namespace qz
