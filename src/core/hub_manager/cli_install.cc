/*
 * Copies the shipped command-line tool into a folder under the user's home and makes sure that new
 * shells find it. The source comes from a list of candidate places, the folder from PATH and from
 * what exists under home, and the copy is skipped when the installed file already matches. Only
 * once the tool is in place is the shell start-up file looked at, and extended if needed. Each
 * step that fails before that logs its reason and returns; a failure in the start-up file becomes
 * the second half of the closing log entry.
 */
#include "core/hub_manager/cli_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log/logging.h"
#include "core/platform/paths.h"
#include "core/platform/resources.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

constexpr std::string_view kTarget = "cli";
// Written above the export line for human readers. The search for an earlier entry looks for the
// export line, not for this one.
constexpr std::string_view kMarkerLine = "# Quorvel Hub CLI";

// The size check keeps "/" from becoming empty; "/home/u/bin//" becomes "/home/u/bin".
fs::path without_trailing_separators(fs::path p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Follows links, so a link to a folder counts; a path that cannot be examined counts as no folder.
bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when an entry of PATH names the folder (compared component by
// component, trailing separators ignored); false when PATH is unset.
bool dir_on_path(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const fs::path wanted = without_trailing_separators(dir);
  std::string_view rest = path;
  // Takes one entry per round. At the last one there is no colon, and substr with npos yields the
  // whole rest, so that entry is still compared before the loop gives up. An empty entry, as in
  // "a::b", matches no real folder.
  for (;;) {
    const std::size_t colon = rest.find(':');
    if (without_trailing_separators(fs::path(rest.substr(0, colon))) == wanted) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// A folder already on PATH wins, since no start-up file must then be changed; with both on PATH it
// is ~/.local/bin. Otherwise ~/bin is taken only if it exists and ~/.local/bin does not.
fs::path choose_install_dir(const fs::path& home) {
  const fs::path local_bin = home / ".local" / "bin";
  const fs::path home_bin = home / "bin";
  if (dir_on_path(local_bin)) return local_bin;
  if (dir_on_path(home_bin)) return home_bin;
  if (is_dir(home_bin) && !is_dir(local_bin)) return home_bin;
  return local_bin;
}

// The installed copy is current when it is a regular file (not a link) with
// the source's exact bytes.
bool is_current(const fs::path& source, const fs::path& target) {
  // lstat sees a link at the target as a link, while stat follows one at the source. Comparing the
  // sizes first avoids reading files that cannot be equal.
  struct stat t, s;
  if (::lstat(target.c_str(), &t) != 0 || !S_ISREG(t.st_mode)) return false;
  if (::stat(source.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return false;
  return t.st_size == s.st_size && same_file_contents(source, target);
}

// This text is also what a later launch searches for in the start-up file. If its form changes,
// existing files no longer match and get a second entry.
std::string export_line(const fs::path& install_dir) {
  return fmt::format("export PATH=\"{}:$PATH\"", display_path(install_dir));
}

// ".zshrc" for zsh, ".bash_profile" for bash, ".profile" otherwise.
fs::path shell_profile_path(const fs::path& home) {
  // Only the last component counts: "/usr/local/bin/fish" gives "fish" and so .profile, as does an
  // unset SHELL.
  const char* shell = std::getenv("SHELL");
  const std::string name = shell ? fs::path(shell).filename().string() : std::string();
  if (name == "zsh") return home / ".zshrc";
  if (name == "bash") return home / ".bash_profile";
  return home / ".profile";
}

// Adds the export line for `install_dir` to the shell start-up file chosen
// from SHELL, unless the folder is on PATH or the line is already there.
// Returns the sentence for the log.
std::string ensure_cli_on_path(const fs::path& install_dir, const fs::path& home) {
  if (dir_on_path(install_dir)) {
    return fmt::format("{} is already on PATH. `qzhub` should be available in new shells.", display_path(install_dir));
  }
  const fs::path profile = shell_profile_path(home);
  const std::string line = export_line(install_dir);
  // A missing or unreadable file counts as empty, so the search finds nothing and the line is
  // added.
  const std::string current = read_file_or_none(profile).value_or("");
  auto failed = [](const std::string& why) {
    return fmt::format("Failed to update shell profile for PATH export: {}", why);
  };
  if (current.find(line) == std::string::npos) {
    std::error_code ec;
    fs::create_directories(profile.parent_path(), ec);
    if (ec) {
      return failed(fmt::format("Failed to prepare shell profile directory {}: {}", display_path(profile.parent_path()),
                                ec.message()));
    }
    // O_NONBLOCK: a FIFO at the profile fails at once instead of waiting for
    // a reader.
    const int fd = ::open(profile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
      return failed(fmt::format("Failed to open shell profile {}: {}", display_path(profile), errno_text(errno)));
    std::string block;
    // Ends an unfinished last line first; otherwise the marker would be glued to the user's own
    // text.
    if (!current.empty() && current.back() != '\n') block += '\n';
    block += fmt::format("{}\n{}\n", kMarkerLine, line);
    const ssize_t n = ::write(fd, block.data(), block.size());
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // A partial write counts as a failure too, but sets no errno, hence the separate text.
    if (n != static_cast<ssize_t>(block.size())) {
      return failed(fmt::format("Failed to update shell profile {}: {}", display_path(profile),
                                n < 0 ? errno_text(err) : std::string("short write")));
    }
  }
  // Also returned when the line was already there, so later launches log the same sentence until
  // PATH contains the folder.
  return fmt::format("Added {} to PATH in {} (open a new shell to use `qzhub`).", display_path(install_dir),
                     display_path(profile));
}

}  // namespace

void install_cli_tool(const fs::path& resource_dir, const fs::path& data_dir) {
  auto log = [&](const std::string& message) { write_log(data_dir, kTarget, message); };

  const std::vector<fs::path> candidates = cli_resource_candidates(resource_dir);
  const std::optional<fs::path> source = first_usable(candidates);
  if (!source) {
    std::string list;
    for (const fs::path& c : candidates) list += (list.empty() ? "" : ", ") + display_path(c);
    log(fmt::format("Bundled Quorvel Hub CLI resource not found. Looked for {}.", list));
    return;
  }
  const fs::path home = home_dir();
  // With an empty home the install folder would be the relative path .local/bin, created wherever
  // the process happens to run.
  if (home.empty()) {
    log("Unable to resolve a host install directory for the bundled Quorvel Hub CLI.");
    return;
  }
  const fs::path install_dir = choose_install_dir(home);
  std::error_code ec;
  // An existing folder is no error; a file in its place is.
  fs::create_directories(install_dir, ec);
  if (ec) {
    log(fmt::format("Failed to create Quorvel Hub CLI install directory {}: {}", display_path(install_dir),
                    ec.message()));
    return;
  }

  const fs::path target = install_dir / "qzhub";
  remove_stale_temp_files(install_dir);
  std::string installed;
  // Matching bytes say nothing about the mode, so the permission bits are set again in this
  // branch.
  if (is_current(*source, target)) {
    ::chmod(target.c_str(), 0755);
    installed = fmt::format("Bundled Quorvel Hub CLI at {} is already current", display_path(target));
  } else {
    // Only the rename touches the target, so a failed copy leaves the old one.
    const Result<std::string> bytes = read_file(*source);
    // A failed read is passed on as the status, so reading and writing share one error message.
    const Status st = bytes.ok() ? write_file_atomic(target, *bytes, 0755) : Status(bytes.error_value());
    if (!st.ok()) {
      log(fmt::format("Failed to install bundled Quorvel Hub CLI from {} to {}: {}", display_path(*source),
                      display_path(target), st.error()));
      return;
    }
    installed = fmt::format("Bundled Quorvel Hub CLI installed to {}", display_path(target));
  }
  log(installed + " " + ensure_cli_on_path(install_dir, home));
}

}  // namespace qz
