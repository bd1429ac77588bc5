/*
 * Checks a folder path and hands it to the installed opener, falling back from opening to
 * revealing. open_path_checked creates the folder if asked, lets refusal look for a reason to
 * stop, and then runs a copy of the opener pair, logging each outcome. opener_mutex guards the
 * shared pair, which set_folder_opener may replace between calls.
 */
#include "core/commands/open_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/util/process.h"

namespace qz {
namespace {

constexpr std::string_view kTarget = "open_folder";

// Turns the Status round: a text means the start failed, nothing means it succeeded.
std::optional<std::string> run_opener(const std::string& path) {
  Status started = spawn_detached("xdg-open", {path});
  if (!started) return started.error();
  return std::nullopt;
}

std::mutex opener_mutex;
// Hands out a reference to shared state, so callers hold opener_mutex while they read or assign
// it.
FolderOpener& installed_opener() {
  static FolderOpener* opener = new FolderOpener{run_opener, [](const std::string& path) {
                                                   // The file manager shows the enclosing folder.
                                                   return run_opener(fs::path(path).parent_path().string());
                                                 }};
  return *opener;
}

FolderOpener current_opener() {
  std::lock_guard lock(opener_mutex);
  // Returned by value, so the opener later runs without the lock held.
  return installed_opener();
}

std::optional<std::string> refusal(const std::string& path) {
  // Comes first because front() on an empty string is undefined.
  if (path.empty()) return "Path is empty";
  if (path.front() != '/') return fmt::format("Path is not absolute: {}", path);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Saved at once, since later calls may change errno.
    const int error = errno;
    if (error == ENOENT) return fmt::format("Path does not exist: {}", path);
    return fmt::format("Cannot access path: {} ({})", path, std::error_code(error, std::generic_category()).message());
  }
  // stat follows links, so a link to a folder passes.
  if (!S_ISDIR(status.st_mode)) return fmt::format("Path is not a directory: {}", path);
  return std::nullopt;
}

}  // namespace

void set_folder_opener(FolderOpener opener) {
  std::lock_guard lock(opener_mutex);
  installed_opener() = std::move(opener);
}

Status open_path_checked(const std::string& path, bool create_if_missing) {
  const fs::path base = hub_data_dir();
  if (create_if_missing) {
    std::error_code ignored;
    // A failure here surfaces in refusal: a folder that is still missing gives "Path does not
    // exist".
    fs::create_directories(path, ignored);
  }
  if (std::optional<std::string> reason = refusal(path)) {
    write_log(base, kTarget, fmt::format("refused to open {}: {}", path, *reason));
    return make_error(*reason);
  }
  write_log(base, kTarget, fmt::format("opening {}", path));
  const FolderOpener opener = current_opener();
  std::optional<std::string> failed = opener.open(path);
  if (!failed) return ok_status();
  write_log(base, kTarget,
            fmt::format("open_path failed for {}: {}; falling back to reveal_item_in_dir", path, *failed));
  failed = opener.reveal(path);
  if (!failed) return ok_status();
  write_log(base, kTarget, fmt::format("failed to open {}: {}", path, *failed));
  return make_error(*failed);
}

Status open_logs_dir() { return open_path_checked(path_arg(hub_data_dir() / "logs"), true); }

}  // namespace qz
