/*
 * Writes the Docker templates that print two compose labels as a JSON array, and reads such a line
 * back to tell whether its container was made from a given folder. Both templates end with the
 * working directory and then the config files, an order read_labelled_line relies on. same_folder
 * then compares the folder they name with our own.
 */
#include "core/hub_manager/stack_labels.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/util/text.h"

namespace qz {
namespace {

constexpr std::string_view kWorkingDirLabel = "com.docker.compose.project.working_dir";
constexpr std::string_view kConfigFilesLabel = "com.docker.compose.project.config_files";

std::string normal_spelling(const fs::path& p) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(p, error);
  // Links are resolved as far as the path exists; on an error the given path is only tidied as
  // text.
  std::string text = (error ? p : canonical).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// fmt halves doubled braces, so "{{{{" leaves the "{{" that Docker wants. The field ".Names" gives
// "[{{json .Names}}," and the two labels close the array.
std::string labelled_listing_format(std::initializer_list<std::string_view> fields) {
  std::string format = "[";
  for (std::string_view field : fields) format += fmt::format("{{{{json {}}}}},", field);
  format +=
      fmt::format("{{{{json (.Label \"{}\")}}}},{{{{json (.Label \"{}\")}}}}]", kWorkingDirLabel, kConfigFilesLabel);
  return format;
}

std::string labelled_inspect_format() {
  return fmt::format("[{{{{json (index .Config.Labels \"{}\")}}}},{{{{json (index .Config.Labels \"{}\")}}}}]",
                     kWorkingDirLabel, kConfigFilesLabel);
}

bool same_folder(const fs::path& own, const fs::path& named) {
  // No path holds a NUL: a value that does names no folder of ours, though
  // the system, reading it up to the NUL, would find ours there.
  if (named.empty() || !named.is_absolute() || named.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  // Compares the folders on disk, so a symbolic link matches; failing that, the spellings decide.
  if (fs::equivalent(own, named, ec) && !ec) return true;
  return normal_spelling(own) == normal_spelling(named);
}

LabelledLine read_labelled_line(std::string_view line, std::size_t field_count, const fs::path& own_folder) {
  LabelledLine read;
  const nlohmann::json values = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!values.is_array() || values.size() != field_count + 2) return read;
  for (const nlohmann::json& value : values) {
    if (!value.is_string()) return read;
  }
  for (std::size_t i = 0; i < field_count; ++i) read.fields.push_back(values[i].get<std::string>());
  const std::string working_dir = values[field_count].get<std::string>();
  const std::string config_files = values[field_count + 1].get<std::string>();
  // What the engine can hold of our folder's name.
  const fs::path own(utf8_lossy(own_folder.native()));
  std::string folder;
  if (!working_dir.empty()) {
    folder = working_dir;
  } else if (!config_files.empty()) {
    folder = fs::path(config_files).parent_path().string();
  } else {
    read.origin = LabelledOrigin::no_folder;
    return read;
  }
  if (same_folder(own, folder) || same_folder(own_folder, folder)) {
    read.origin = LabelledOrigin::this_folder;
    return read;
  }
  read.origin = LabelledOrigin::another_folder;
  // A bare file name such as "compose.yml" has no parent folder, so the label's own text is
  // reported instead.
  read.folder = folder.empty() ? config_files : folder;
  return read;
}

}  // namespace qz
