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
    switch (c) {
      case '\\':
      case '"':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string elevation_request(std::string_view script) {
  // `quoted form of` makes the text one single-quoted shell word; bash reads
  // it as the script, as it would have read a file beginning with #!/bin/bash.
  return fmt::format("do shell script \"/bin/bash -c \" & quoted form of \"{}\" with administrator privileges",
                     applescript_literal(utf8_lossy(script)));
}

Result<ProcessOutput> run_elevated(std::string_view script, std::string_view launch_failed) {
  Result<ProcessOutput> run = run_process("osascript", {"-e", elevation_request(script)});
  if (!run) return make_error(filled(launch_failed, run.error()));
  return run;
}

bool is_authorization_cancelled(std::string_view detail) {
  const std::string lower = ascii_lower(detail);
  return lower.find("cancel") != std::string::npos && lower.find("user") != std::string::npos;
}

}  // namespace qz
