#include "core/platform/app_binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/platform/build_settings.h"

namespace qz {
namespace {

}  // namespace

std::optional<fs::path> running_executable_path() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return fs::path(buf);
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
  if (exe && appimage && *appimage && appdir && *appdir && is_inside(*exe, appdir)) return fs::path(appimage);
  if (!exe) return std::nullopt;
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
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000) {
    stamp.modified = FileStamp::Modified{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                         static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  return stamp;
}

const std::optional<StartedBinary>& started_binary() {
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
