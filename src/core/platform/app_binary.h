// Identity of the running executable file, recorded at start so that a later
// replacement of the file on disk (an update) can be told apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/util/result.h"

namespace qz {

namespace fs = std::filesystem;

// What identifies one state of a file (links followed).
struct FileStamp {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  struct Modified {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Modified&) const = default;
  };
  std::optional<Modified> modified;
  bool operator==(const FileStamp&) const = default;
};

struct StartedBinary {
  fs::path path;
  std::optional<FileStamp> stamp;
};

// The executable file of this process as the system reports it (links
// resolved), or the system's error text when it cannot be read.
Result<fs::path> resolve_running_executable();

// The same, nothing on failure.
std::optional<fs::path> running_executable_path();

// The target of `link` as resolve_running_executable reads /proc/self/exe;
// public for its tests.
Result<fs::path> read_executable_link(const fs::path& link);

// The running program: inside a packed image (APPIMAGE and APPDIR set, and
// the executable under APPDIR) the image file; otherwise the executable as
// the system reports it, without the " (deleted)" suffix of a replaced file.
std::optional<fs::path> current_app_binary();

// The stamp of the file at the path, or nothing when its metadata cannot be
// read.
std::optional<FileStamp> file_stamp(const fs::path& path);

// The executable and its stamp as they were at the first call; nothing when
// the executable's path is unknown. Built once per process.
const std::optional<StartedBinary>& started_binary();

// This build's version without its leading "v": "0.3.9".
std::string build_version();

}  // namespace qz
