#include "core/commands/folder_commands.h"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "core/host/open_path.h"

namespace qz {

Status open_path_command(const std::string& path) {
  namespace fs = std::filesystem;
  // "/a/b/" names the folder "/a/b": its parent is "/a", not "/a/b" (the
  // empty last component that a trailing "/" leaves).
  std::string_view folder = path;
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  const fs::path target(folder);
  bool create_if_missing = false;
  // One level only: a path whose parent is missing is refused, not built.
  if (target.has_parent_path() && target.parent_path() != target) {
    struct stat status {};
    const bool parent_is_folder = ::stat(target.parent_path().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    create_if_missing = parent_is_folder && ::stat(path.c_str(), &status) != 0;
  }
  return open_path_checked(path, create_if_missing);
}

}  // namespace qz
