#include "core/installers/elevated_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

fs::path temp_folder() {
  // TMPDIR as given, also when it holds quotes or backslashes: the elevation
  // request escapes them.
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return fs::path(dir);
  return fs::path("/tmp");
}

std::string filled(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

}  // namespace

Result<ScriptFile> ScriptFile::create(std::string_view script, const ScriptFileTexts& texts) {
  std::string pattern = (temp_folder() / ".tmpXXXXXX").string();
  // mkstemp creates the file exclusively, owner read and write only.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return make_error(filled(texts.create_failed, errno_text(errno)));
  ScriptFile file{fs::path(pattern)};
  Status written = write_all_fd(fd, script);
  if (!written) {
    ::close(fd);
    return make_error(filled(texts.write_failed, written.error()));
  }
  // Through the open file: the name may have been swapped meanwhile.
  if (::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return make_error(filled(texts.mode_failed, errno_text(err)));
  }
  ::close(fd);
  return file;
}

ScriptFile::ScriptFile(ScriptFile&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}

ScriptFile::~ScriptFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

std::string applescript_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string elevation_request(const fs::path& script) {
  std::string path = script.string();
  if (script.is_relative()) path = fs::absolute(script).string();
  return fmt::format("do shell script quoted form of POSIX path of \"{}\" with administrator privileges",
                     applescript_literal(utf8_lossy(path)));
}

Result<ProcessOutput> run_elevated(const ScriptFile& script, std::string_view launch_failed) {
  Result<ProcessOutput> run = run_process("osascript", {"-e", elevation_request(script.path())});
  if (!run) return make_error(filled(launch_failed, run.error()));
  return run;
}

bool is_authorization_cancelled(std::string_view detail) {
  const std::string lower = ascii_lower(detail);
  return lower.find("cancel") != std::string::npos && lower.find("user") != std::string::npos;
}

}  // namespace qz
