/*
 * Works out which file the process runs from and fingerprints it with stat. The path read from
 * /proc/self/exe is adjusted by current_app_binary for packed images and replaced files, and
 * started_binary keeps the result of its first call, which therefore has to come before any
 * replacement.
 */
#include "core/platform/app_binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/platform/build_settings.h"
#include "core/util/files.h"

namespace qz {
namespace {}  // namespace

Result<fs::path> read_executable_link(const fs::path& link) {
  std::string buf(4096, '\0');
  // readlink adds no terminator and cuts a long target short without an error, so the length it
  // returns is the only guide.
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return make_error(errno_text(errno));
  // A target that fills the buffer may have been cut short.
  if (n == 0 || static_cast<std::size_t>(n) >= buf.size()) return make_error(errno_text(ENAMETOOLONG));
  buf.resize(static_cast<std::size_t>(n));
  return fs::path(buf);
}

Result<fs::path> resolve_running_executable() { return read_executable_link("/proc/self/exe"); }

std::optional<fs::path> running_executable_path() {
  Result<fs::path> path = resolve_running_executable();
  if (!path) return std::nullopt;
  return std::move(*path);
}

namespace {

// Component-wise prefix test, without touching the file system.
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> current_app_binary() {
  std::optional<fs::path> exe = running_executable_path();
  const char* appimage = std::getenv("APPIMAGE");
  const char* appdir = std::getenv("APPDIR");
  // Child processes inherit both variables, so a program started from some other image may see
  // them too; the folder test rules that out.
  if (exe && appimage && *appimage && appdir && *appdir && is_inside(*exe, appdir)) return fs::path(appimage);
  if (!exe) return std::nullopt;
  // Linux adds this to the link's target once the file is unlinked. Without it, the path names
  // whatever now stands there.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& s = exe->native();
  if (s.size() >= kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return fs::path(s.substr(0, s.size() - kDeleted.size()));
  }
  return exe;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.device = static_cast<std::int64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  // An out-of-range value leaves modified empty.
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000) {
    stamp.modified = FileStamp::Modified{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                         static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  return stamp;
}

const std::optional<StartedBinary>& started_binary() {
  // A failure is kept too: later calls do not try again.
  static const std::optional<StartedBinary> started = []() -> std::optional<StartedBinary> {
    std::optional<fs::path> path = current_app_binary();
    if (!path) return std::nullopt;
    return StartedBinary{*path, file_stamp(*path)};
  }();
  return started;
}

std::string build_version() {
  std::string_view v = RELEASE_VERSION;
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return std::string(v);
}

}  // namespace qz
