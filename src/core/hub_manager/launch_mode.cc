/*
 * Two files in the data folder answer separate questions: a word kept on disk, and a lock held by
 * a live process. write_detached_unless_desktop_runs joins them, probing the lock first and
 * writing the word only when the probe got it.
 */
#include "core/hub_manager/launch_mode.h"

#include <unistd.h>

#include "core/util/files.h"
#include "core/util/lock_file.h"
#include "core/util/text.h"

namespace qz {

std::mutex DESKTOP_WINDOW_LOCK_MUTEX;
std::optional<int> DESKTOP_WINDOW_LOCK_FD;

void write_launch_mode(const fs::path& data_dir, bool detached) {
  (void)write_file_atomic(data_dir / LAUNCH_MODE_FILE, detached ? "detached\n" : "desktop\n", 0644);
}

bool is_detached_launch_mode(const fs::path& data_dir) {
  const std::optional<std::string> text = read_file_or_none(data_dir / LAUNCH_MODE_FILE);
  return text && is_valid_utf8(*text) && trim(*text) == "detached";
}

std::optional<int> try_lock_desktop_window(const fs::path& data_dir) {
  auto opened = open_lock_file(data_dir / DESKTOP_WINDOW_LOCK_FILE);
  if (!opened) return std::nullopt;
  const Result<LockTry> locked = try_lock_exclusive(opened->get());
  if (!locked || *locked != LockTry::held) return std::nullopt;
  // Ownership passes to the caller, who must keep the descriptor open for as long as the lock is
  // wanted.
  return opened->release();
}

void hold_desktop_window_lock(int fd) {
  std::lock_guard<std::mutex> lock(DESKTOP_WINDOW_LOCK_MUTEX);
  // Passing the descriptor already kept must not close it, since that would drop the lock being
  // held.
  if (DESKTOP_WINDOW_LOCK_FD && *DESKTOP_WINDOW_LOCK_FD != fd) ::close(*DESKTOP_WINDOW_LOCK_FD);
  DESKTOP_WINDOW_LOCK_FD = fd;
}

bool write_detached_unless_desktop_runs(const fs::path& data_dir) {
  const std::optional<int> fd = try_lock_desktop_window(data_dir);
  if (!fd) return false;
  ::close(*fd);
  write_launch_mode(data_dir, true);
  return true;
}

}  // namespace qz
