#include "shell/services/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace qz::shell {
namespace fs = std::filesystem;

Status make_private_folder(const fs::path& folder) {
  auto fail = [&](const std::string& why) { return make_error("cannot make " + folder.string() + " private: " + why); };
  if (folder.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  // Opened without following a link, and changed through the descriptor:
  // what is checked is what is changed, even if the name is swapped
  // meanwhile. A link is the user's own arrangement and is left alone.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error != ELOOP && error != ENOTDIR) return fail(std::strerror(error));
    // Linux says "not a folder" for a link too; the user is told which.
    struct stat link {};
    return fail(::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? "it is a link" : "it is not a folder");
  }
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    problem = "it belongs to another user";
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    // A folder made before, by an earlier version or by the web view itself,
    // has the usual 0755.
    problem = std::strerror(errno);
  }
  ::close(fd);
  if (!problem.empty()) return fail(problem);
  return ok_status();
}

}  // namespace qz::shell
