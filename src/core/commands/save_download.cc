#include "core/commands/save_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/platform/paths.h"
#include "core/runtime/runtime.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {

namespace {

constexpr std::string_view kCommand = "save_download_command";
constexpr unsigned kHighestNumber = 9999;

Error argument_error(std::string_view key, std::string_view reason) {
  return make_error(fmt::format("{}: argument `{}`: {}", kCommand, key, reason));
}

bool is_replaced(char c) {
  switch (c) {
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

}  // namespace

fs::path download_folder() {
  const fs::path home = home_dir();
  if (!home.empty()) return home / "Downloads";
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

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
      return make_error(fmt::format("Failed to write download {}: {}", display_path(path), written.error()));
    }
    return display_path(path);
  }
  return make_error("Failed to allocate a unique download filename");
}

Result<DownloadArgs> take_download_args(std::string_view args_json) {
  const nlohmann::json args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  // Anything but an object (raw bytes, no JSON) fails on the first key.
  if (!args.is_object()) return argument_error("filename", "an object of named arguments was expected");

  DownloadArgs out;
  const auto name = args.find("filename");
  if (name == args.end()) return argument_error("filename", "the key is missing");
  if (!name->is_string()) return argument_error("filename", "a string was expected");
  out.filename = name->get<std::string>();

  const auto bytes = args.find("contents");
  if (bytes == args.end()) return argument_error("contents", "the key is missing");
  if (!bytes->is_array()) return argument_error("contents", "a sequence was expected");
  out.contents.reserve(bytes->size());
  for (const nlohmann::json& element : *bytes) {
    // 1.0 and 1e0 parse as floating-point numbers: not bytes.
    if (element.is_number_unsigned()) {
      const auto value = element.get<std::uint64_t>();
      if (value > 255) return argument_error("contents", fmt::format("{} is out of the byte range 0 to 255", value));
      out.contents.push_back(static_cast<char>(static_cast<unsigned char>(value)));
    } else if (element.is_number_integer()) {
      return argument_error("contents",
                            fmt::format("{} is out of the byte range 0 to 255", element.get<std::int64_t>()));
    } else {
      return argument_error("contents", "a byte (an integer from 0 to 255) was expected");
    }
  }
  return out;
}

void save_download_command(std::string args_json, std::function<void(bool ok, std::string text)> reply) {
  runtime::app_runtime().spawn([args_json = std::move(args_json), reply = std::move(reply)]() mutable {
    Result<DownloadArgs> args = take_download_args(args_json);
    args_json = std::string();  // the file's bytes now live in `args` alone
    if (!args.ok()) {
      reply(false, args.error());
      return;
    }
    runtime::app_runtime().spawn_blocking(
        [args = std::move(args).value()]() mutable -> Result<std::string> {
          return save_download_blocking(std::move(args.filename), std::move(args.contents));
        },
        [reply](Result<Result<std::string>> job) {
          // The outer failure is the runtime's: the job was cancelled or threw.
          if (!job.ok()) {
            reply(false, fmt::format("Save download task failed: {}", job.error()));
          } else if (job.value().ok()) {
            reply(true, nlohmann::json(job.value().value()).dump());
          } else {
            reply(false, job.value().error());
          }
        });
  });
}

}  // namespace qz
