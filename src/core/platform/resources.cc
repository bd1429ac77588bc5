/*
 * Lists the places where a shipped file may lie and picks the first that qualifies. The candidate
 * functions build paths without checking that they exist; first_existing or first_usable then
 * walks the list, so its order decides which copy wins.
 */
#include "core/platform/resources.h"

#include <sys/stat.h>

#include "core/platform/app_binary.h"

namespace qz {

std::vector<fs::path> resource_candidates(const fs::path& resource_dir, std::string_view name) {
  // Stays the current folder when the executable's path is unknown or has no folder part.
  fs::path exe_dir = ".";
  if (std::optional<fs::path> exe = running_executable_path(); exe && exe->has_parent_path()) {
    exe_dir = exe->parent_path();
  }
  return {
      resource_dir / name,
      resource_dir / "resources" / name,
      exe_dir / "resources" / name,
      fs::path("/usr/lib/quorvel-hub/resources") / name,
      fs::path("/usr/lib/Quorvel Hub/resources") / name,
      fs::path("/usr/share/quorvel-hub") / name,
  };
}

std::vector<fs::path> compose_resource_candidates(const fs::path& resource_dir) {
  return resource_candidates(resource_dir, "docker-compose.prod.yml");
}

std::vector<fs::path> cli_resource_candidates(const fs::path& resource_dir) {
  return resource_candidates(resource_dir, "qzhub");
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const fs::path& c : candidates) {
    struct stat st;
    // A folder or an empty file passes here too; a dangling link does not.
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return std::nullopt;
}

bool is_usable_resource(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::optional<fs::path> first_usable(const std::vector<fs::path>& candidates) {
  for (const fs::path& c : candidates) {
    if (is_usable_resource(c)) return c;
  }
  return std::nullopt;
}

}  // namespace qz
