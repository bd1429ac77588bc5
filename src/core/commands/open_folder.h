// Opening a folder in the system's file manager after checking it: the
// shared step of the tray's View Logs entry and the page's folder commands.
// Each call writes its steps to the desktop log (target "open_folder");
// runs on the caller's thread and blocks for the opener's start only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/util/result.h"

namespace qz {

// How a folder is shown: open it with the system's default handler, or
// reveal it in its enclosing folder. Each gives nothing on success or the
// opener's error text. The desktop application installs the window shell's
// opener; until then (and in tests) `xdg-open` on PATH is run.
struct FolderOpener {
  std::function<std::optional<std::string>(const std::string& path)> open;
  std::function<std::optional<std::string>(const std::string& path)> reveal;
};
void set_folder_opener(FolderOpener opener);

// With `create_if_missing` the folder is first created with its parents (a
// failure ignored). Then refused, with the reason as the error: "Path is
// empty", "Path is not absolute: {}", "Path does not exist: {}", "Cannot
// access path: {} ({})", "Path is not a directory: {}". Otherwise opened;
// when that fails revealed; when that fails too, the reveal's error text.
Status open_path_checked(const std::string& path, bool create_if_missing);

// The logs folder of the Hub data folder, created when missing.
Status open_logs_dir();

}  // namespace qz
