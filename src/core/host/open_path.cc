#include "core/host/open_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/process.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::string_view kTarget = "open_folder";

std::string run_failure(std::string_view program, const Result<BriefRun>& run) {
  if (!run.ok()) return fmt::format("cannot run {}: {}", program, run.error());
  if (run->exit_code) return fmt::format("{} exited with status {}", program, *run->exit_code);
  if (run->signal) return fmt::format("{} was ended by signal {}", program, *run->signal);
  return fmt::format("{} ended without a status", program);
}

Status run_opener(std::string_view program, const std::vector<std::string>& args) {
  const Result<BriefRun> run = start_and_wait(std::string(program), args, waits().opener_wait);
  // Still running: the desktop has the request (some openers stay until the
  // file browser closes).
  if (run.ok() && (run->still_running || run->exit_code == 0)) return ok_status();
  return make_error(run_failure(program, run));
}

// A file URI of the path: every byte but the unreserved ones and "/"
// percent-encoded, so a "," cannot split dbus-send's array argument.
std::string file_uri(std::string_view path) {
  std::string uri = "file://";
  for (const char ch : path) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~' || byte == '/') {
      uri += ch;
    } else {
      uri += fmt::format("%{:02X}", static_cast<unsigned>(byte));
    }
  }
  return uri;
}

Status open_with_system(std::string_view path) { return run_opener("xdg-open", {std::string(path)}); }

// The file browser's window of the parent folder with the path selected.
Status reveal_in_file_browser(std::string_view path) {
  return run_opener("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                  "array:string:" + file_uri(path), "string:"});
}

// The path for a message: a NUL shown as "\0", never written raw.
std::string shown(std::string_view path) {
  std::string out;
  for (const char ch : path) {
    if (ch == '\0') {
      out += "\\0";
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> refusal(std::string_view path) {
  if (path.empty()) return "Path is empty";
  if (path.front() != '/') return fmt::format("Path is not absolute: {}", shown(path));
  // The system reads a path only up to its first NUL: looked up, created or
  // opened, it would be another, shorter path than the one asked for.
  if (path.find('\0') != std::string_view::npos) {
    return fmt::format("Cannot access path: {} (the path holds a NUL byte)", shown(path));
  }
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return fmt::format("Path does not exist: {}", path);
    return fmt::format("Cannot access path: {} ({})", path, errno_text(err));
  }
  if (!S_ISDIR(st.st_mode)) return fmt::format("Path is not a directory: {}", path);
  return std::nullopt;
}

}  // namespace

Status open_path_checked(std::string_view path, bool create_if_missing) {
  const fs::path base = hub_data_dir();
  // Only an absolute folder is made: a relative one would land in whatever
  // folder this process runs in, and is refused below anyway; so is a path
  // holding NUL, which would be made under the name cut at the NUL.
  if (create_if_missing && path.starts_with('/') && path.find('\0') == std::string_view::npos) {
    std::error_code ignored;
    fs::create_directories(fs::path(path), ignored);
  }
  if (const std::optional<std::string> reason = refusal(path)) {
    write_log(base, kTarget, fmt::format("refused to open {}: {}", shown(path), *reason));
    return make_error(*reason);
  }
  write_log(base, kTarget, fmt::format("opening {}", path));
  const Status opened = open_with_system(path);
  if (opened.ok()) return ok_status();
  write_log(base, kTarget,
            fmt::format("open_path failed for {}: {}; falling back to reveal_item_in_dir", path, opened.error()));
  const Status revealed = reveal_in_file_browser(path);
  if (revealed.ok()) return ok_status();
  write_log(base, kTarget, fmt::format("failed to open {}: {}", path, revealed.error()));
  return revealed.error_value();
}

Status open_logs_dir() { return open_path_checked((hub_data_dir() / "logs").string(), true); }

}  // namespace qz
