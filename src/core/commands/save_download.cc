#include "core/commands/save_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {

namespace {

constexpr unsigned kHighestNumber = 9999;

// The nine characters no file name on the platforms we serve may hold, and
// NUL: a file name ends at it, so the bytes would land under a shorter name
// than the one answered.
bool is_replaced(char c) {
  switch (c) {
    case '\0':
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

struct SplitName {
  std::string stem;
  std::string extension;  // empty: none, or the name ended with a dot
};

SplitName split_name(std::string_view name) {
  // "." and ".." name the folder and its parent: they have no stem.
  if (name == "." || name == "..") return {"download", ""};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  std::string stem(name.substr(0, dot));
  return {stem.empty() ? std::string("download") : std::move(stem), std::string(name.substr(dot + 1))};
}

enum class Claim { created, taken, failed };

// Creates `path` only when nothing at all stands there; a link, even one
// whose target is missing, counts as standing there (O_EXCL never follows).
Claim claim(const fs::path& path, int& fd, int& err) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) return Claim::created;
  err = errno;
  // A candidate of "." or ".." names a folder: taken like any other entry.
  if (err == EEXIST || err == EISDIR) return Claim::taken;
  return Claim::failed;
}

// The folder saves go to: "~/Downloads", else "~/Desktop", else the home
// folder (all three need a known home folder), else the system's temporary
// folder. The folder need not exist yet.
fs::path download_folder() {
  const fs::path home = home_dir();
  if (!home.empty()) return home / "Downloads";
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

}  // namespace

std::string clean_download_name(std::string_view proposed) {
  std::string name(trim(proposed));
  for (char& c : name) {
    if (is_replaced(c)) c = '_';
  }
  std::string_view rest = name;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  rest = trim(rest);
  return rest.empty() ? std::string("download.bin") : std::string(rest);
}

std::string download_candidate(std::string_view cleaned, unsigned number) {
  if (number == 0) return std::string(cleaned);
  const SplitName split = split_name(cleaned);
  if (split.extension.empty()) return fmt::format("{}-{}", split.stem, number);
  return fmt::format("{}-{}.{}", split.stem, number, split.extension);
}

Result<std::string> save_download_blocking(std::string filename, std::string contents) {
  const fs::path folder = download_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return make_error(
        fmt::format("Failed to create download directory {}: {}", display_path(folder), errno_text(ec.value())));

  const std::string cleaned = clean_download_name(filename);
  for (unsigned number = 0; number <= kHighestNumber; ++number) {
    const fs::path path = folder / download_candidate(cleaned, number);
    int fd = -1;
    int err = 0;
    switch (claim(path, fd, err)) {
      case Claim::taken:
        continue;
      case Claim::failed:
        return make_error(fmt::format("Failed to write download {}: {}", display_path(path), errno_text(err)));
      case Claim::created:
        break;
    }
    Status written = write_all_fd(fd, contents);
    // A failed close may be the first report of a failed write (quota, NFS).
    if (::close(fd) != 0 && written.ok()) written = make_error(errno_text(errno));
    if (!written.ok()) {
      return with_context(fmt::format("Failed to write download {}", display_path(path)), written.error_value());
    }
    return display_path(path);
  }
  return make_error("Failed to allocate a unique download filename");
}

}  // namespace qz
