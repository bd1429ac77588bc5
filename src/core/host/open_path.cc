#include "core/host/open_path.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/openers.h"
#include "core/util/process.h"

namespace qz {
namespace {

constexpr std::string_view kTarget = "open_folder";

// One folder's opening, shared by the watches of its openers: what the log
// and a failure after the caller's answer need.
struct FolderOpening {
  std::string path;
  fs::path base;  // of the log
  FolderFailure failed_later;
};

// Why an opener that ended within the wait did not take the folder; nothing
// when it did. An end without a status (no thread could watch it) counts as
// taken, as one still running does.
std::optional<std::string> failure_of(std::string_view program, const BriefRun& run) {
  if (run.exit_code && *run.exit_code != 0) return fmt::format("{} exited with status {}", program, *run.exit_code);
  if (run.signal) return fmt::format("{} was ended by signal {}", program, *run.signal);
  return std::nullopt;
}

// Starts `program` for the opening and returns once it runs; `failed` is
// told, from the opener's watch, of an opener that ended within the wait
// without taking the folder. Decided once the opener no longer counts
// against the bound, so that what `failed` starts finds its place free.
Status start_folder_opener(std::string_view program, const std::vector<std::string>& args,
                           std::function<void(const std::string&)> failed) {
  auto stayed = std::make_shared<std::atomic<bool>>(false);
  ChildWatch watch{.settled = [stayed](const BriefRun& run) { stayed->store(run.still_running); },
                   .ended =
                       [stayed, program = std::string(program), failed = std::move(failed)](const BriefRun& run) {
                         // One that stayed past the wait had the request.
                         if (stayed->load()) return;
                         if (const std::optional<std::string> failure = failure_of(program, run)) failed(*failure);
                       }};
  const Status started = start_opener(std::string(program), args, std::move(watch));
  if (started.ok() || started.kind() == ErrorKind::transient) return started;
  return make_error(fmt::format("cannot run {}: {}", program, started.error()));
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

// The last failure of the opening: logged, and told to the caller that had
// its answer already.
void give_up(const FolderOpening& opening, const std::string& failure) {
  write_log(opening.base, kTarget, fmt::format("failed to open {}: {}", opening.path, failure));
  if (opening.failed_later) opening.failed_later(failure);
}

// The file browser's window of the parent folder with the path selected.
Status reveal_in_file_browser(const std::shared_ptr<const FolderOpening>& opening) {
  return start_folder_opener(
      "dbus-send",
      {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
       "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(opening->path), "string:"},
      [opening](const std::string& failure) { give_up(*opening, failure); });
}

// After the opener could not take the path: the file browser is asked to
// reveal it. The error when that cannot even start.
Status fall_back(const std::shared_ptr<const FolderOpening>& opening, const std::string& failure) {
  write_log(opening->base, kTarget,
            fmt::format("open_path failed for {}: {}; falling back to reveal_item_in_dir", opening->path, failure));
  return reveal_in_file_browser(opening);
}

Status open_with_system(const std::shared_ptr<const FolderOpening>& opening) {
  const Status started = start_folder_opener("xdg-open", {opening->path}, [opening](const std::string& failure) {
    const Status revealing = fall_back(opening, failure);
    if (!revealing.ok()) give_up(*opening, revealing.error());
  });
  if (started.ok()) return ok_status();
  const Status revealing = fall_back(opening, started.error());
  if (revealing.ok()) return ok_status();
  write_log(opening->base, kTarget, fmt::format("failed to open {}: {}", opening->path, revealing.error()));
  return revealing;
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

Status open_path_checked(std::string_view path, bool create_if_missing, FolderFailure failed_later) {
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
  return open_with_system(std::make_shared<const FolderOpening>(
      FolderOpening{.path = std::string(path), .base = base, .failed_later = std::move(failed_later)}));
}

Status open_logs_dir(FolderFailure failed_later) {
  return open_path_checked((hub_data_dir() / "logs").string(), true, std::move(failed_later));
}

}  // namespace qz
