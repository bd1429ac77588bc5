#include "core/hub_manager/launch_mode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/files.h"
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
  const fs::path path = data_dir / DESKTOP_WINDOW_LOCK_FILE;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

void hold_desktop_window_lock(int fd) {
  std::lock_guard<std::mutex> lock(DESKTOP_WINDOW_LOCK_MUTEX);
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
