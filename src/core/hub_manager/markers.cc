/*
 * Turns the state of files in the data folder into plain answers: presence from stat, text from a
 * checked read, time from the modification stamp. The start-failed and user-stopped functions
 * mostly supply a name to marker_exists and remove_marker, so both follow the same rules. Presence
 * and text are separate answers: a blank marker exists yet reads as nothing.
 */
#include "core/hub_manager/markers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {

bool marker_exists(const fs::path& data_dir, std::string_view name) {
  struct stat st;
  return ::stat((data_dir / name).c_str(), &st) == 0;
}

bool start_failed_marker_exists(const fs::path& data_dir) { return marker_exists(data_dir, START_FAILED_MARKER); }

bool user_stopped_marker_exists(const fs::path& data_dir) { return marker_exists(data_dir, USER_STOPPED_MARKER); }

std::optional<std::string> read_start_failed_marker(const fs::path& data_dir) {
  std::optional<std::string> bytes = read_file_or_none(data_dir / START_FAILED_MARKER);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view text = trim(*bytes);
  if (text.empty()) return std::nullopt;
  // Copied, because `text` is a view into `bytes`, which ends with this function.
  return std::string(text);
}

void remove_marker(const fs::path& data_dir, std::string_view name) {
  // unlink never removes a folder, so a folder that happens to carry a
  // marker's name is left alone.
  ::unlink((data_dir / name).c_str());
}

void clear_start_failed_marker(const fs::path& data_dir) { remove_marker(data_dir, START_FAILED_MARKER); }

void clear_user_stopped_marker(const fs::path& data_dir) { remove_marker(data_dir, USER_STOPPED_MARKER); }

std::optional<std::uint64_t> file_modified_ms(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  // Keeps the multiplication by 1000 below from wrapping.
  if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
  // The division cuts rather than rounds: 250999999 ns adds 250 ms.
  return seconds * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace qz
