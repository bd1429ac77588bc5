#include "core/util/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/files.h"

namespace qz {

namespace {

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

}  // namespace

Result<UniqueFd> open_lock_file(const fs::path& path) {
  int fd = -1;
  do {
    // O_NONBLOCK: a FIFO in the file's place must not hold the open.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // O_RDWR on a folder fails with EISDIR, which says what stands there.
  if (fd < 0) return make_error(errno_text(errno));
  UniqueFd opened(fd);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return make_error(errno_text(errno));
  if (!S_ISREG(st.st_mode))
    return make_error(std::string("it is not a regular file (it is ") + file_kind(st.st_mode) + ")");
  // A second name is as good as a link: it may be one of the user's files
  // that whoever made the name wants written into or held.
  if (st.st_nlink > 1) return make_error("it is not a regular file (it is a hard link)");
  if (st.st_uid != ::geteuid()) return make_error("it belongs to another user");
  if ((st.st_mode & 077) != 0 && ::fchmod(opened.get(), 0600) != 0) return make_error(errno_text(errno));
  return opened;
}

namespace {

Result<LockTry> try_flock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return LockTry::held;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockTry::busy;
    return make_error(errno_text(errno));
  }
}

}  // namespace

Result<LockTry> try_lock_exclusive(int fd) { return try_flock(fd, LOCK_EX); }

Result<LockTry> try_lock_shared(int fd) { return try_flock(fd, LOCK_SH); }

void unlock(int fd) { (void)::flock(fd, LOCK_UN); }

}  // namespace qz
